# Writes the GResource description of the page (every file under WEB_DIST, or
# the fallback page when WEB_DIST is missing) and the icons, compiles it to C,
# and replaces OUT_DIR/shell_resources.c only when the result changed.
if(EXISTS ${WEB_DIST}/index.html)
  set(page_dir ${WEB_DIST})
else()
  message(STATUS "web/dist not built; embedding the fallback page")
  set(page_dir ${FALLBACK_DIR})
endif()

file(GLOB_RECURSE page_files RELATIVE ${page_dir} LIST_DIRECTORIES false ${page_dir}/*)
list(SORT page_files)
set(xml "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<gresources>\n")
string(APPEND xml "  <gresource prefix=\"/ru/korvel/desktop/web\">\n")
foreach(file IN LISTS page_files)
  string(APPEND xml "    <file alias=\"${file}\">${page_dir}/${file}</file>\n")
endforeach()
string(APPEND xml "  </gresource>\n  <gresource prefix=\"/ru/korvel/desktop/icons\">\n")
file(GLOB icon_files RELATIVE ${ICONS_DIR} ${ICONS_DIR}/*.png ${ICONS_DIR}/*.svg)
list(SORT icon_files)
foreach(file IN LISTS icon_files)
  string(APPEND xml "    <file alias=\"${file}\">${ICONS_DIR}/${file}</file>\n")
endforeach()
string(APPEND xml "  </gresource>\n</gresources>\n")

set(xml_file ${OUT_DIR}/shell_resources.gresource.xml)
file(WRITE ${xml_file}.new "${xml}")
file(COPY_FILE ${xml_file}.new ${xml_file} ONLY_IF_DIFFERENT)

execute_process(
  COMMAND ${GLIB_COMPILE_RESOURCES} --generate-source --manual-register --c-name korvel_shell
          --target=${OUT_DIR}/shell_resources.c.new ${xml_file}
  RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "glib-compile-resources failed for ${xml_file}")
endif()
file(COPY_FILE ${OUT_DIR}/shell_resources.c.new ${OUT_DIR}/shell_resources.c ONLY_IF_DIFFERENT)
