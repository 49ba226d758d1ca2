# cmake -DNPM=... -DPAGE_DIR=... -DPAGE_OUT=... -P build_page.cmake
# Installs the locked packages when node_modules is missing or older than package-lock.json,
# then builds the page into PAGE_OUT. Needs the network only for that install.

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
