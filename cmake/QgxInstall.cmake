# The development install: `cmake --install BUILD --component development`
# (or a whole install) puts the engine libraries, the headers of Source/,
# the backend modules, the CMake package qgx (targets qgx::platform,
# qgx::core, ..., qgx::sprite, each with what it needs) and one pkg-config
# file a library (qgx-sprite.pc, ...).
#
# The libraries installed are every library that qgx_add_library made
# (cmake/QgxTargets.cmake) without NOT_INSTALLED, and what each pkg-config
# file requires is read from what the library links: a new library, or a new
# dependency of one, reaches the install without a change here.
include(CMakePackageConfigHelpers)

get_property(qgx_installed_libraries GLOBAL PROPERTY QGX_INSTALLED_LIBRARIES)

# The system libraries a library may link, as the pkg-config file says them:
# "Requires:<pkg-config name>" or "Libs:<linker flags>". The CMake package
# finds the same ones (cmake/qgxConfig.cmake.in); a library that links one
# not listed here stops the configuration.
set(qgx_system_link_items
  "Threads::Threads=Libs:-pthread"
  "dl=Libs:-ldl"
  "Freetype::Freetype=Requires:freetype2"
  "PkgConfig::FONTCONFIG=Requires:fontconfig"
  "PNG::PNG=Requires:libpng"
  "JPEG::JPEG=Requires:libjpeg")

# qgx_pc_name(target out): the pkg-config name of an installed library
# (qgx_vm_bindings_app → qgx-vm-bindings-app).
function(qgx_pc_name target out)
  string(REPLACE "_" "-" name "${target}")
  set(${out} "${name}" PARENT_SCOPE)
endfunction()

# qgx_pc_link_interface(target requires libs): the pkg-config names and the
# linker flags of everything `target` links directly (public or private: the
# libraries are static, so a program needs all of them).
function(qgx_pc_link_interface target requires_out libs_out)
  set(requires "")
  set(libs "")
  get_target_property(linked ${target} LINK_LIBRARIES)
  if(NOT linked)
    set(linked "")
  endif()
  foreach(item IN LISTS linked)
    # target_link_libraries from another folder marks its items with the
    # folder ("::@(...)" before, "::@" after).
    if(item MATCHES "^::@")
      continue()
    endif()
    if(item MATCHES "^\\$<LINK_ONLY:(.*)>$")
      set(item "${CMAKE_MATCH_1}")
    endif()
    if(TARGET "${item}")
      get_target_property(aliased "${item}" ALIASED_TARGET)
      if(aliased)
        set(item "${aliased}")
      endif()
    endif()
    if(item IN_LIST qgx_installed_libraries)
      qgx_pc_name(${item} name)
      list(APPEND requires "${name}")
      continue()
    endif()
    set(known "")
    foreach(entry IN LISTS qgx_system_link_items)
      string(FIND "${entry}" "=" equals)
      string(SUBSTRING "${entry}" 0 ${equals} key)
      if(key STREQUAL item)
        math(EXPR equals "${equals} + 1")
        string(SUBSTRING "${entry}" ${equals} -1 known)
        break()
      endif()
    endforeach()
    if(known MATCHES "^Requires:(.*)$")
      list(APPEND requires "${CMAKE_MATCH_1}")
    elseif(known MATCHES "^Libs:(.*)$")
      list(APPEND libs "${CMAKE_MATCH_1}")
    else()
      message(FATAL_ERROR "${target} links '${item}', which the install cannot express: "
                          "install that library too, or add it to qgx_system_link_items "
                          "(cmake/QgxInstall.cmake) and to cmake/qgxConfig.cmake.in")
    endif()
  endforeach()
  list(REMOVE_DUPLICATES requires)
  list(REMOVE_DUPLICATES libs)
  list(JOIN requires " " requires)
  list(JOIN libs " " libs)
  set(${requires_out} "${requires}" PARENT_SCOPE)
  set(${libs_out} "${libs}" PARENT_SCOPE)
endfunction()

set(QGX_PACKAGE_DIR "${CMAKE_INSTALL_LIBDIR}/cmake/qgx")
# The backend modules' folder is the one the platform layer searches
# (QGX_INSTALL_BACKEND_MODULE_DIR, Source/platform/CMakeLists.txt).
set(QGX_INSTALLED_MODULE_DIR "${QGX_INSTALL_BACKEND_MODULE_DIR}")

# Where the modules went is known only when the install runs (`cmake
# --install --prefix` chooses the prefix then): the install compiles it
# into a small object, which the CMake package and qgx-platform.pc link into
# every program, so that the platform layer looks there (after the
# program's own folders, before the folder fixed at configure time).
set(QGX_MODULE_FOLDER_OBJECT "${CMAKE_INSTALL_LIBDIR}/qgx_backend_module_folder.o")
configure_file("${PROJECT_SOURCE_DIR}/cmake/QgxInstallModuleFolder.cmake.in"
               "${PROJECT_BINARY_DIR}/QgxInstallModuleFolder.cmake" @ONLY)
install(SCRIPT "${PROJECT_BINARY_DIR}/QgxInstallModuleFolder.cmake" COMPONENT development)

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

set(QGX_EXPORTED_TARGETS "")
foreach(target IN LISTS qgx_installed_libraries)
  string(REGEX REPLACE "^qgx_" "" short "${target}")
  set_target_properties(${target} PROPERTIES EXPORT_NAME ${short})
  list(APPEND QGX_EXPORTED_TARGETS "qgx::${short}")
  qgx_pc_name(${target} QGX_PC_NAME)
  set(QGX_PC_LIBRARY "${target}")
  qgx_pc_link_interface(${target} QGX_PC_REQUIRES QGX_PC_EXTRA_LIBS)
  if(target STREQUAL "qgx_platform")
    string(PREPEND QGX_PC_EXTRA_LIBS "\${prefix}/${QGX_MODULE_FOLDER_OBJECT} ")
    string(APPEND QGX_PC_EXTRA_LIBS " ${qgx_sanitize_link}")
  endif()
  string(STRIP "${QGX_PC_EXTRA_LIBS}" QGX_PC_EXTRA_LIBS)
  configure_file("${PROJECT_SOURCE_DIR}/cmake/qgx.pc.in"
                 "${PROJECT_BINARY_DIR}/pkgconfig/${QGX_PC_NAME}.pc" @ONLY)
  install(FILES "${PROJECT_BINARY_DIR}/pkgconfig/${QGX_PC_NAME}.pc"
          DESTINATION "${CMAKE_INSTALL_LIBDIR}/pkgconfig" COMPONENT development)
endforeach()
# The list of targets for the package file's heading comment, wrapped.
set(QGX_EXPORTED_TARGET_LIST "")
set(qgx_line "# The qgx engine libraries: targets")
foreach(name IN LISTS QGX_EXPORTED_TARGETS)
  string(LENGTH "${qgx_line} ${name}," length)
  if(length GREATER 78)
    string(APPEND QGX_EXPORTED_TARGET_LIST "${qgx_line}\n")
    set(qgx_line "#")
  endif()
  string(APPEND qgx_line " ${name},")
endforeach()
string(APPEND QGX_EXPORTED_TARGET_LIST "${qgx_line}")

install(TARGETS ${qgx_installed_libraries} EXPORT qgxTargets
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
  PATH_VARS QGX_INSTALLED_MODULE_DIR QGX_MODULE_FOLDER_OBJECT)
install(FILES "${PROJECT_BINARY_DIR}/qgxConfig.cmake"
        DESTINATION "${QGX_PACKAGE_DIR}" COMPONENT development)
