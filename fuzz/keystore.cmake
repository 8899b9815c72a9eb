quenvar_fuzzer(keyfile_fuzz
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/keyfile_fuzz.cpp
  DEPS quenvar_keystore)
# Files that nest deeply (the parser recurses once per level): the first byte
# chooses the raw file ("0") or one member replaced ("1", then the
# member: tab is kdfparams' n).
string(REPEAT "[" 4000 open)
quenvar_fuzz_seed(keyfile_fuzz deep-file "0${open}")
string(REPEAT "{\"a\":" 20 open)
string(REPEAT "}" 20 close)
quenvar_fuzz_seed(keyfile_fuzz deep-kdfparams-n "1\t${open}1${close}")
