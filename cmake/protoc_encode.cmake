# Encodes a protobuf text file into its binary form:
#   cmake -DPROTOC=... -DPROTO_DIR=... -DPROTO=... -DMESSAGE=... -DINPUT=... -DOUTPUT=... -P protoc_encode.cmake
execute_process(
  COMMAND ${PROTOC} --proto_path=${PROTO_DIR} --encode=${MESSAGE} ${PROTO}
  INPUT_FILE ${INPUT}
  OUTPUT_FILE ${OUTPUT}.tmp
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  file(REMOVE ${OUTPUT}.tmp)
  message(FATAL_ERROR "protoc could not encode ${INPUT}")
endif()
file(RENAME ${OUTPUT}.tmp ${OUTPUT})
