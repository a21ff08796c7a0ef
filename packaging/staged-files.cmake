# Run by CPack once the files are staged, before each package is made. Both
# Debian and RPM want the manual page compressed (rpmbuild would compress it
# too, but not the .deb's tools, and a page compressed here is the same in
# both). Debian also wants its copyright file, which holds the license, and
# its compressed changelog beside the README; the RPM marks LICENSE as the
# license instead and has its changelog in its header.
file(GLOB_RECURSE staged_pages "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/keytrim.1")
foreach(page IN LISTS staged_pages)
  execute_process(COMMAND gzip -9nf "${page}" COMMAND_ERROR_IS_FATAL ANY)
endforeach()
if(CPACK_GENERATOR STREQUAL "DEB")
  file(GLOB_RECURSE staged_readmes "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/README.md")
  foreach(readme IN LISTS staged_readmes)
    get_filename_component(doc "${readme}" DIRECTORY)
    file(REMOVE "${doc}/LICENSE")
    file(COPY "${CPACK_KEYTRIM_SOURCE_DIR}/packaging/copyright" DESTINATION "${doc}")
    file(COPY_FILE "${CPACK_KEYTRIM_SOURCE_DIR}/packaging/changelog" "${doc}/changelog.Debian")
    execute_process(COMMAND gzip -9nf "${doc}/changelog.Debian" COMMAND_ERROR_IS_FATAL ANY)
  endforeach()
endif()
