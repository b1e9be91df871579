# Run by CPack on its staging tree before it makes the package (CPACK_PRE_BUILD_SCRIPTS),
# to lay the installed files out as Debian wants them:
# - every manual page compressed with gzip -9n (no name or time stamp, so the same page
#   always gives the same bytes);
# - a page that is a symbolic link to another, or only sources another
#   (`.so man1/other.1`), becomes a symbolic link to the other's compressed page, as
#   Debian prefers for such aliases;
# - the copyright file and the compressed changelog in share/doc/<package>/.
cmake_minimum_required(VERSION 3.25)
find_program(GZIP gzip REQUIRED)

set(root ${CPACK_TEMPORARY_DIRECTORY}${CPACK_PACKAGING_INSTALL_PREFIX})

# gzip_9n(FILE): replaces FILE with FILE.gz.
function(gzip_9n file)
  execute_process(COMMAND ${GZIP} -9n ${file} RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "gzip -9n ${file}: ${status}")
  endif()
endfunction()

# The aliases are linked once every other page is compressed, so that the page a link
# names is there whatever the order of the names.
set(man ${root}/${CPACK_TOOLS_MANDIR})
file(GLOB pages LIST_DIRECTORIES false ${man}/man*/*)
set(aliases "")
foreach(page IN LISTS pages)
  if(page MATCHES "\\.gz$")
    continue()
  endif()
  get_filename_component(page_dir ${page} DIRECTORY)
  if(IS_SYMLINK ${page})
    file(READ_SYMLINK ${page} linked)
    list(APPEND aliases "${page}|${page_dir}/${linked}")
    continue()
  endif()
  file(STRINGS ${page} lines LIMIT_COUNT 20)
  list(FILTER lines EXCLUDE REGEX "^\\.\\\\\"")  # comments
  list(LENGTH lines count)
  if(count GREATER 0)
    list(GET lines 0 first)
    if(first MATCHES "^\\.so +([^ ]+)$")
      list(APPEND aliases "${page}|${man}/${CMAKE_MATCH_1}")
      continue()
    endif()
  endif()
  gzip_9n(${page})
endforeach()

foreach(alias IN LISTS aliases)
  string(REPLACE "|" ";" alias "${alias}")
  list(GET alias 0 page)
  list(GET alias 1 original)  # the full path of the page it stands for
  set(target ${original}.gz)
  if(NOT EXISTS ${target})
    message(FATAL_ERROR "${page} stands for ${original}, which is not an installed page")
  endif()
  get_filename_component(page_dir ${page} DIRECTORY)
  file(RELATIVE_PATH link ${page_dir} ${target})
  file(REMOVE ${page})
  file(CREATE_LINK ${link} ${page}.gz SYMBOLIC)
endforeach()

set(doc ${root}/${CPACK_TOOLS_DOCDIR})
file(MAKE_DIRECTORY ${doc})
file(COPY_FILE ${CPACK_TOOLS_DEBIAN_DIR}/copyright ${doc}/copyright)
file(COPY_FILE ${CPACK_TOOLS_DEBIAN_DIR}/changelog ${doc}/changelog)
gzip_9n(${doc}/changelog)
file(CHMOD_RECURSE ${doc} FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
     DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
     WORLD_READ WORLD_EXECUTE)
