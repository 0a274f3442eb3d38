# vantori_add_library(<folder> SOURCES <files...> [PUBLIC <targets...>] [PRIVATE <targets...>])
# The static library of one folder: target vantori_<folder>, alias vantori::<folder>, includes
# spelled from the top of the tree ("db/messages_db.h"), and our warnings for its own sources only.
# Which folder may include which is checked by scripts/check-layers.
function(vantori_add_library folder)
  cmake_parse_arguments(ARG "" "" "SOURCES;PUBLIC;PRIVATE" ${ARGN})
  set(target vantori_${folder})
  add_library(${target} STATIC ${ARG_SOURCES})
  add_library(vantori::${folder} ALIAS ${target})
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${target} PUBLIC ${ARG_PUBLIC} PRIVATE vantori_warnings ${ARG_PRIVATE})
endfunction()
