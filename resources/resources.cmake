# The program's icon and desktop entry. Included by the program's CMakeLists.txt.
#   archiver_add_icon_resource(TARGET): builds the icon images into TARGET as the resource
#   "MAINICON" that the framework layer uses as the window icon (:/MAINICON/<size>.png).
# Cached so that the function below sees them from any folder, the tests' included.
set(ARCHIVER_ICON_SIZES 16 24 32 48 256 CACHE INTERNAL "sizes of the program's icon images")
set(ARCHIVER_RESOURCES_DIR ${CMAKE_CURRENT_LIST_DIR} CACHE INTERNAL "the icon and desktop entry")

function(archiver_add_icon_resource target)
    find_package(Qt6 REQUIRED COMPONENTS Core)
    set(files)
    foreach(size ${ARCHIVER_ICON_SIZES})
        list(APPEND files ${ARCHIVER_RESOURCES_DIR}/icons/${size}.png)
    endforeach()
    # The generated resource source registers itself with Qt Core.
    target_link_libraries(${target} PRIVATE Qt6::Core)
    qt_add_resources(${target} "${target}_icon" PREFIX /MAINICON
                     BASE ${ARCHIVER_RESOURCES_DIR}/icons FILES ${files})
endfunction()

foreach(size ${ARCHIVER_ICON_SIZES})
    install(FILES ${ARCHIVER_RESOURCES_DIR}/icons/${size}.png
            DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps
            RENAME archiver.png)
endforeach()
# The desktop entry names the program by its absolute path, known only when installing (the
# prefix may be given then).
install(CODE "set(ARCHIVER_DESKTOP_TEMPLATE \"${ARCHIVER_RESOURCES_DIR}/archiver.desktop.in\")
set(ARCHIVER_DESKTOP_ENTRY \"${CMAKE_BINARY_DIR}/resources/archiver.desktop\")
set(ARCHIVER_BINDIR \"${CMAKE_INSTALL_BINDIR}\")
set(ARCHIVER_DATADIR \"${CMAKE_INSTALL_DATADIR}\")")
install(SCRIPT ${ARCHIVER_RESOURCES_DIR}/install-desktop-entry.cmake)
