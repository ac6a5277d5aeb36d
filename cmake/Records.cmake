# Every record is declared once in schema/<area>.py. tools/gen_records.py turns
# the declarations into C++ structs with JSON readers and writers
# (gen/velmora/records/<area>.{hpp,cpp}), the Python classes
# (gen/py/<area>_py.cpp) and the type stub (gen/_core.pyi).
file(GLOB VELMORA_SCHEMA_FILES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/schema/*.py)
set(VELMORA_RECORD_CORE_SOURCES "")
set(VELMORA_RECORD_PY_SOURCES "")
set(VELMORA_RECORD_HEADERS "")
foreach(f ${VELMORA_SCHEMA_FILES})
  get_filename_component(area ${f} NAME_WE)
  if(area MATCHES "^_")
    continue()
  endif()
  list(APPEND VELMORA_RECORD_HEADERS ${VELMORA_GEN_DIR}/velmora/records/${area}.hpp)
  list(APPEND VELMORA_RECORD_CORE_SOURCES ${VELMORA_GEN_DIR}/velmora/records/${area}.cpp)
  list(APPEND VELMORA_RECORD_PY_SOURCES ${VELMORA_GEN_DIR}/py/${area}_py.cpp)
endforeach()
list(APPEND VELMORA_RECORD_PY_SOURCES ${VELMORA_GEN_DIR}/py/registry_py.cpp)
set(VELMORA_STUB ${VELMORA_GEN_DIR}/_core.pyi)

add_custom_command(
  OUTPUT ${VELMORA_RECORD_HEADERS} ${VELMORA_RECORD_CORE_SOURCES} ${VELMORA_RECORD_PY_SOURCES} ${VELMORA_STUB}
  COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/tools/gen_records.py
          --schema ${PROJECT_SOURCE_DIR}/schema --out ${VELMORA_GEN_DIR}
  DEPENDS ${VELMORA_SCHEMA_FILES} ${PROJECT_SOURCE_DIR}/tools/gen_records.py
  COMMENT "Generating records from schema/"
  VERBATIM)
add_custom_target(velmora_generate DEPENDS ${VELMORA_RECORD_HEADERS} ${VELMORA_RECORD_CORE_SOURCES}
  ${VELMORA_RECORD_PY_SOURCES} ${VELMORA_STUB})

function(velmora_records_library name)
  cmake_parse_arguments(M "" "" "DEPS" ${ARGN})
  add_library(${name} STATIC ${VELMORA_RECORD_CORE_SOURCES} ${PROJECT_SOURCE_DIR}/core/records_support.cpp)
  add_dependencies(${name} velmora_generate)
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR} ${VELMORA_GEN_DIR})
  target_link_libraries(${name} PUBLIC ${M_DEPS})
endfunction()
