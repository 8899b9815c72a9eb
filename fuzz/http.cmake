quenvar_fuzzer(http_request_fuzz
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/http_request_fuzz.cpp
  DEPS quenvar_http)
# Pipelined requests, chunked bodies and the framings that are refused; the
# first byte chooses the size of the pieces.
quenvar_fuzz_seed(http_request_fuzz pipelined
  "AGET /a?x=1 HTTP/1.1\r\nHost: h\r\n\r\nPOST /b HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\nabc\r\nGET / HTTP/1.0\r\n\r\n")
quenvar_fuzz_seed(http_request_fuzz chunked
  "\tPOST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip, chunked\r\n\r\n5;e=1\r\nhello\r\n0\r\nX-T: 1\r\n\r\n")
quenvar_fuzz_seed(http_request_fuzz smuggled
  "\nPOST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding:\r\n chunked\r\nContent-Length: 4\r\n\r\n0\r\n\r\nGET /s HTTP/1.1\r\nHost: h\r\n\r\n")
quenvar_fuzz_seed(http_request_fuzz continue
  "\rPUT / HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\nok")
