# vorn_program(TARGET SECTION [HELP_TARGET target] [NAMESPACE ns])
#
# Builds the manual page man/TARGET.SECTION.txt into TARGET.SECTION.gz and the
# --help texts of the same source into the header TARGET/help.h (namespace ns,
# default TARGET::help), made before HELP_TARGET (default TARGET) compiles, and
# installs the program and its page. Call it in the program's own directory.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
include(GNUInstallDirs)

function(vorn_program target section)
  cmake_parse_arguments(P "" "HELP_TARGET;NAMESPACE" "" ${ARGN})
  if(NOT P_HELP_TARGET)
    set(P_HELP_TARGET ${target})
  endif()
  if(NOT P_NAMESPACE)
    set(P_NAMESPACE ${target}::help)
  endif()
  set(source ${PROJECT_SOURCE_DIR}/man/${target}.${section}.txt)
  set(page ${CMAKE_CURRENT_BINARY_DIR}/${target}.${section}.gz)
  set(header ${CMAKE_CURRENT_BINARY_DIR}/help.h)
  add_custom_command(
    OUTPUT ${page} ${header}
    COMMAND Python3::Interpreter ${PROJECT_SOURCE_DIR}/cmake/manhelp.py ${source} ${PROJECT_VERSION}
            ${P_NAMESPACE} ${page} ${header}
    DEPENDS ${source} ${PROJECT_SOURCE_DIR}/cmake/manhelp.py
    COMMENT "Manual page and help of ${target}"
    VERBATIM)
  target_sources(${P_HELP_TARGET} PRIVATE ${header})
  # The page is part of every build of the program, so that install finds it.
  add_custom_target(${target}_manpage DEPENDS ${page})
  add_dependencies(${target} ${target}_manpage)

  install(TARGETS ${target} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(FILES ${page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section})
endfunction()
