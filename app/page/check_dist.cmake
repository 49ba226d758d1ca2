# cmake -DPAGE_OUT=... -P check_dist.cmake
# The built page is a complete static site: the document the window opens, already holding the
# menu and its styles with the boot script first (given the icon font), the version stamp, and
# nothing in the document or the style sheets that would load from another host.

file(READ ${PAGE_OUT}/index.html index)
foreach(expected [[<html lang="fr">]] [[<title>Certificats eHealth — Orvalis</title>]] [[<meta charset="utf-8" />
		<script data-icon-font="]] [[<h1 ]] [[window.__vlmBoot.then(() => import(]])
  string(FIND "${index}" "${expected}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "index.html lacks ${expected}")
  endif()
endforeach()

foreach(unexpected [[rel="stylesheet"]] [[rel="modulepreload"]])
  string(FIND "${index}" "${unexpected}" at)
  if(NOT at EQUAL -1)
    message(FATAL_ERROR "index.html still has ${unexpected}: a request before the first frame")
  endif()
endforeach()

file(READ ${PAGE_OUT}/_app/version.json version)
if(NOT version MATCHES [[^{"version":"[0-9]+"}$]])
  message(FATAL_ERROR "unexpected _app/version.json: ${version}")
endif()

file(GLOB_RECURSE documents ${PAGE_OUT}/*.html ${PAGE_OUT}/*.css)
foreach(document IN LISTS documents)
  file(READ ${document} text)
  if(text MATCHES "(https?:)?//[A-Za-z0-9.-]+\\.[A-Za-z]+/")
    string(REGEX MATCH "(https?:)?//[A-Za-z0-9.-]+\\.[A-Za-z]+/[^\"') ]*" found "${text}")
    message(FATAL_ERROR "${document} refers to another host: ${found}")
  endif()
endforeach()
