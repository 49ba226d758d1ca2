# cmake -DNPM=... -DPAGE_DIR=... -DPAGE_OUT=... [-DPAGE_CACHE=...] -P build_page.cmake
# Installs the locked packages when node_modules is missing or older than package-lock.json,
# then builds the page into PAGE_OUT. Needs the network only for that install.
# With PAGE_CACHE, a page already built from the same inputs (by another build tree of this
# checkout) is copied instead of built again.

if(PAGE_CACHE)
  # The same inputs as the build rule's dependencies: the page's own sources and settings.
  file(GLOB_RECURSE inputs LIST_DIRECTORIES false RELATIVE ${PAGE_DIR} ${PAGE_DIR}/src/* ${PAGE_DIR}/static/*)
  list(SORT inputs)
  list(APPEND inputs package.json package-lock.json svelte.config.js vite.config.ts tsconfig.json build_page.cmake)
  set(digest "")
  foreach(input IN LISTS inputs)
    file(SHA256 ${PAGE_DIR}/${input} hash)
    string(APPEND digest "${input} ${hash}\n")
  endforeach()
  string(SHA256 key "${digest}")
  set(cached ${PAGE_CACHE}/${key})
  # An entry appears whole (renamed into place), so one that exists is complete.
  if(EXISTS ${cached}/_app/version.json)
    message(STATUS "The page is unchanged since ${cached}: copied")
    file(REMOVE_RECURSE ${PAGE_OUT})
    file(COPY ${cached}/ DESTINATION ${PAGE_OUT})
    return()
  endif()
endif()

set(installed ${PAGE_DIR}/node_modules/.package-lock.json)
if(NOT EXISTS ${installed} OR ${PAGE_DIR}/package-lock.json IS_NEWER_THAN ${installed})
  message(STATUS "Installing the page's packages (npm ci)")
  execute_process(COMMAND ${NPM} ci --no-audit --no-fund
                  WORKING_DIRECTORY ${PAGE_DIR} RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "npm ci failed in ${PAGE_DIR}")
  endif()
endif()

execute_process(COMMAND ${CMAKE_COMMAND} -E env VELLUM_PAGE_OUT=${PAGE_OUT} ${NPM} run build --silent
                WORKING_DIRECTORY ${PAGE_DIR} RESULT_VARIABLE rc OUTPUT_VARIABLE log ERROR_VARIABLE log)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the page build failed:\n${log}")
endif()
if(NOT EXISTS ${PAGE_OUT}/index.html OR NOT EXISTS ${PAGE_OUT}/_app/version.json)
  message(FATAL_ERROR "the page build wrote no index.html or _app/version.json into ${PAGE_OUT}")
endif()

if(PAGE_CACHE)
  string(MD5 tree "${PAGE_OUT}")
  string(RANDOM LENGTH 8 nonce)
  set(staging ${PAGE_CACHE}/.staging-${tree}-${nonce})
  file(COPY ${PAGE_OUT}/ DESTINATION ${staging})
  file(GLOB older LIST_DIRECTORIES true ${PAGE_CACHE}/*)
  list(REMOVE_ITEM older ${cached})
  list(FILTER older EXCLUDE REGEX "/\\.staging-[^/]*$")
  if(older)
    file(REMOVE_RECURSE ${older})
  endif()
  # Another build tree may have stored the same page meanwhile: either copy is right.
  file(RENAME ${staging} ${cached} RESULT renamed)
  if(NOT renamed EQUAL 0)
    file(REMOVE_RECURSE ${staging})
  endif()
endif()
