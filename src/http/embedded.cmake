# The console files compiled into the daemon: the target quenlix_embedded
# holds their table (generated at build time) and fs_open over it.
#
# One row per file, in table order: request path, source file (relative to
# the repository), status line, content type. Adding a page is adding a row.
set(quenlix_console_files
  /webdir/uidmanager.html     webdir/uidmanager.html                    "HTTP/1.0 200 OK"             text/html
  /webdir/restore.html        webdir/restore.html                       "HTTP/1.0 200 OK"             text/html
  /webdir/openbox.html        webdir/openbox.html                       "HTTP/1.0 200 OK"             text/html
  /webdir/index.html          webdir/index.html                         "HTTP/1.0 200 OK"             text/html
  /webdir/404.html            webdir/404.html                           "HTTP/1.0 404 File not found" text/html
  /webdir/js/jquery.min.js    node_modules/jquery/jquery.min.js         "HTTP/1.0 200 OK"             application/x-javascript
  /webdir/img/online.gif      webdir/img/online.gif                     "HTTP/1.0 200 OK"             image/gif
  /webdir/img/ok.jpg          webdir/img/ok.jpg                         "HTTP/1.0 200 OK"             image/jpeg
  /webdir/img/offline.gif     webdir/img/offline.gif                    "HTTP/1.0 200 OK"             image/gif
  /webdir/img/notok.jpg       webdir/img/notok.jpg                      "HTTP/1.0 200 OK"             image/jpeg
  /webdir/img/i_icon.png      webdir/img/i_icon.png                     "HTTP/1.0 200 OK"             image/png
  /webdir/img/favicon.png     webdir/img/favicon.png                    "HTTP/1.0 200 OK"             image/png
  /webdir/img/a_icon.png      webdir/img/a_icon.png                     "HTTP/1.0 200 OK"             image/png
  /webdir/css/style.css       webdir/css/style.css                      "HTTP/1.0 200 OK"             text/css
  /webdir/css/siimple.min.css node_modules/siimple/dist/siimple.min.css "HTTP/1.0 200 OK"             text/css
)

block(SCOPE_FOR VARIABLES)
  set(generator ${CMAKE_CURRENT_LIST_DIR}/embedded/generate_table.cmake)
  set(manifest ${CMAKE_CURRENT_BINARY_DIR}/http/embedded_manifest.cmake)
  set(table ${CMAKE_CURRENT_BINARY_DIR}/http/embedded_table.cpp)

  list(LENGTH quenlix_console_files field_count)
  math(EXPR remainder "${field_count} % 4")
  if(NOT remainder EQUAL 0)
    message(FATAL_ERROR "quenlix_console_files in ${CMAKE_CURRENT_LIST_FILE}: four fields a row")
  endif()

  # The manifest hands the rows, with absolute sources, to the generator; it
  # is rewritten only when a row changes, so an unchanged configure rebuilds
  # nothing.
  set(manifest_text "set(entries)\n")
  set(sources "")
  set(missing_npm "")
  set(rest ${quenlix_console_files})
  list(LENGTH rest left)
  while(left GREATER 0)
    list(POP_FRONT rest name source status type)
    list(LENGTH rest left)
    set(path ${PROJECT_SOURCE_DIR}/${source})
    if(NOT EXISTS ${path})
      if(source MATCHES "^node_modules/")
        list(APPEND missing_npm ${source})
      else()
        message(FATAL_ERROR "console file ${name}: ${path} is missing")
      endif()
    endif()
    list(APPEND sources ${path})
    string(APPEND manifest_text
      "list(APPEND entries [==[${name}]==] [==[${status}]==] [==[${type}]==] [==[${path}]==])\n")
  endwhile()
  if(missing_npm)
    list(JOIN missing_npm "\n  " missing_list)
    message(FATAL_ERROR "The console's npm packages are not installed; missing:\n  ${missing_list}\n"
                        "Run scripts/install-deps (it runs `npm ci`) and configure again.")
  endif()
  file(CONFIGURE OUTPUT ${manifest} CONTENT "${manifest_text}" @ONLY)

  add_custom_command(
    OUTPUT ${table}
    COMMAND ${CMAKE_COMMAND} -DMANIFEST=${manifest} -DOUTPUT=${table} -P ${generator}
    DEPENDS ${generator} ${manifest} ${sources}
    COMMENT "Embedding the console files"
    VERBATIM)

  add_library(quenlix_embedded STATIC ${table} ${CMAKE_CURRENT_LIST_DIR}/embedded/fs_open.cpp)
  target_include_directories(quenlix_embedded PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
  # Where the embedded files come from, for the tests that compare them.
  target_compile_definitions(quenlix_embedded INTERFACE
    QUENLIX_NODE_MODULES="${PROJECT_SOURCE_DIR}/node_modules"
    QUENLIX_WEBDIR="${PROJECT_SOURCE_DIR}/webdir")
endblock()
