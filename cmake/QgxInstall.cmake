# The development install: `cmake --install BUILD --component development`
# (or a whole install) puts the engine libraries, the headers of Source/,
# the backend modules, the CMake package qgx (targets qgx::platform,
# qgx::core, ..., qgx::sprite, each with what it needs) and one pkg-config
# file a library (qgx-sprite.pc, ...).
include(CMakePackageConfigHelpers)

# Library targets, each with the pkg-config names of the libraries below it
# and of the system libraries it needs ("|" separates the two lists).
set(QGX_INSTALLED_LIBRARIES
  "platform|"
  "core|qgx-platform"
  "kernels|qgx-core"
  "environment|qgx-core"
  "image|qgx-kernels qgx-core|freetype2 fontconfig"
  "codecs|qgx-image|libpng libjpeg"
  "graphics|qgx-image qgx-environment"
  "media|qgx-graphics"
  "sprite|qgx-media qgx-environment"
  "scene|qgx-sprite qgx-media qgx-graphics"
  "composer|qgx-scene"
  "composer_script|qgx-composer qgx-script"
  "vm|qgx-core qgx-environment"
  "jit|qgx-vm"
  "script|qgx-vm qgx-jit qgx-environment"
  "script_classes|qgx-script"
  "script_engine_classes|qgx-script-classes qgx-sprite"
  "vm_environment|qgx-vm qgx-media qgx-graphics qgx-environment"
  "vm_bindings|qgx-vm qgx-environment qgx-core"
  "vm_bindings_image|qgx-vm-bindings qgx-image"
  "vm_bindings_graphics|qgx-vm-bindings qgx-graphics"
  "vm_bindings_app|qgx-vm-bindings qgx-vm-environment")

set(QGX_PACKAGE_DIR "${CMAKE_INSTALL_LIBDIR}/cmake/qgx")
# The backend modules' folder is the one the platform layer searches
# (QGX_INSTALL_BACKEND_MODULE_DIR, Source/platform/CMakeLists.txt).
set(QGX_INSTALLED_MODULE_DIR "${QGX_INSTALL_BACKEND_MODULE_DIR}")

# Libraries built with sanitizers need their runtimes in the program.
set(qgx_sanitize_link "")
if(QGX_SANITIZE)
  set(qgx_sanitize_link "-fsanitize=${QGX_SANITIZE}")
  target_link_options(qgx_platform INTERFACE "$<INSTALL_INTERFACE:${qgx_sanitize_link}>")
endif()

# The pkg-config files find the prefix from their own folder, so that an
# install with --prefix or DESTDIR elsewhere stays usable.
file(RELATIVE_PATH QGX_PC_PREFIX "/root/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/root")
string(REGEX REPLACE "/$" "" QGX_PC_PREFIX "${QGX_PC_PREFIX}")

set(qgx_targets "")
foreach(entry IN LISTS QGX_INSTALLED_LIBRARIES)
  string(REPLACE "|" ";" fields "${entry}")
  list(GET fields 0 short)
  list(GET fields 1 requires)
  set(system "")
  list(LENGTH fields count)
  if(count GREATER 2)
    list(GET fields 2 system)
  endif()
  set(target qgx_${short})
  list(APPEND qgx_targets ${target})
  set_target_properties(${target} PROPERTIES EXPORT_NAME ${short})
  string(REPLACE "_" "-" pc_name "qgx-${short}")
  set(QGX_PC_NAME "${pc_name}")
  set(QGX_PC_LIBRARY "${target}")
  set(QGX_PC_REQUIRES "${requires} ${system}")
  string(STRIP "${QGX_PC_REQUIRES}" QGX_PC_REQUIRES)
  set(QGX_PC_EXTRA_LIBS "")
  if(short STREQUAL "platform")
    set(QGX_PC_EXTRA_LIBS "-pthread -ldl ${qgx_sanitize_link}")
  endif()
  configure_file("${PROJECT_SOURCE_DIR}/cmake/qgx.pc.in"
                 "${PROJECT_BINARY_DIR}/pkgconfig/${pc_name}.pc" @ONLY)
  install(FILES "${PROJECT_BINARY_DIR}/pkgconfig/${pc_name}.pc"
          DESTINATION "${CMAKE_INSTALL_LIBDIR}/pkgconfig" COMPONENT development)
endforeach()

install(TARGETS ${qgx_targets} EXPORT qgxTargets
        ARCHIVE DESTINATION "${CMAKE_INSTALL_LIBDIR}" COMPONENT development
        INCLUDES DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}/qgx")
install(EXPORT qgxTargets NAMESPACE qgx:: DESTINATION "${QGX_PACKAGE_DIR}"
        COMPONENT development)

# The headers, as the sources include them ("common/sprite/mglx_sprite.h").
install(DIRECTORY "${PROJECT_SOURCE_DIR}/Source/platform" "${PROJECT_SOURCE_DIR}/Source/common"
        DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}/qgx" COMPONENT development
        FILES_MATCHING PATTERN "*.h" PATTERN "*.inc")

# The backend modules, in a folder of their own beside the libraries.
get_property(qgx_modules GLOBAL PROPERTY QGX_BACKEND_MODULES)
if(qgx_modules)
  install(TARGETS ${qgx_modules}
          LIBRARY DESTINATION "${QGX_INSTALLED_MODULE_DIR}" COMPONENT development)
endif()

configure_package_config_file("${PROJECT_SOURCE_DIR}/cmake/qgxConfig.cmake.in"
  "${PROJECT_BINARY_DIR}/qgxConfig.cmake"
  INSTALL_DESTINATION "${QGX_PACKAGE_DIR}"
  PATH_VARS QGX_INSTALLED_MODULE_DIR)
install(FILES "${PROJECT_BINARY_DIR}/qgxConfig.cmake"
        DESTINATION "${QGX_PACKAGE_DIR}" COMPONENT development)
