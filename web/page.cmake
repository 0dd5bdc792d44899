# The page loads the chart library from web/v3/vendor/, a folder that both the desktop window (file URI)
# and the browser transport (which serves web/v3/ only) can reach. The library comes from npm through
# web/package.json (scripts/setup installs it); the build copies its standalone file in and never commits it.
set(VELTRANO_CHART_LIB ${PROJECT_SOURCE_DIR}/web/node_modules/lightweight-charts/dist/lightweight-charts.standalone.production.js)
set(VELTRANO_CHART_VENDOR ${PROJECT_SOURCE_DIR}/web/v3/vendor/lightweight-charts.standalone.production.js)
if(EXISTS ${VELTRANO_CHART_LIB})
  add_custom_command(OUTPUT ${VELTRANO_CHART_VENDOR}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_SOURCE_DIR}/web/v3/vendor
    COMMAND ${CMAKE_COMMAND} -E copy_if_different ${VELTRANO_CHART_LIB} ${VELTRANO_CHART_VENDOR}
    DEPENDS ${VELTRANO_CHART_LIB}
    COMMENT "Copying the chart library into web/v3/vendor")
  add_custom_target(veltrano_page_vendor ALL DEPENDS ${VELTRANO_CHART_VENDOR})
else()
  message(STATUS "web/node_modules missing: the dashboard chart stays empty until scripts/setup has run")
  add_custom_target(veltrano_page_vendor)
endif()
