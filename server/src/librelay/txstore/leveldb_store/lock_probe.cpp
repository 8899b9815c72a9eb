// Opens a store on the directory given as its argument and prints "opened"
// or "error: <message>". Used by the tests to open a store from a second
// process.
#include <cstdio>

#include "librelay/txstore/leveldb_store/leveldb_store.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <directory>\n", argv[0]);
    return 2;
  }
  auto store = txstore::NewLevelDbTxStore(argv[1], nullptr);
  if (!store.ok()) {
    std::printf("error: %s\n", store.err.Message().c_str());
  } else {
    std::printf("opened\n");
  }
  return 0;
}
