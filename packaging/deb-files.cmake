# Run by CPack once the files are staged, before the Debian package is made:
# Debian wants the manual page and the changelog compressed, and a copyright
# file beside the README.
file(GLOB_RECURSE staged_pages "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/keytrim.1")
foreach(page IN LISTS staged_pages)
  execute_process(COMMAND gzip -9nf "${page}" COMMAND_ERROR_IS_FATAL ANY)
endforeach()
file(GLOB_RECURSE staged_readmes "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/README.md")
foreach(readme IN LISTS staged_readmes)
  get_filename_component(doc "${readme}" DIRECTORY)
  file(COPY "${CPACK_KEYTRIM_SOURCE_DIR}/packaging/copyright" DESTINATION "${doc}")
  file(COPY_FILE "${CPACK_KEYTRIM_SOURCE_DIR}/packaging/changelog" "${doc}/changelog.Debian")
  execute_process(COMMAND gzip -9nf "${doc}/changelog.Debian" COMMAND_ERROR_IS_FATAL ANY)
endforeach()
