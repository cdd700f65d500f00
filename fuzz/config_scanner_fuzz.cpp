// Feeds arbitrary bytes as a configuration file through the line scanner and
// checks what it hands back.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ConfigScanner.h"

// Reads the input line by line and aborts on any broken invariant, so the fuzzer reports it.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // An empty input is skipped before fmemopen is called.
  if (size == 0) return 0;
  FILE *fp = fmemopen(const_cast<uint8_t *>(data), size, "r");
  if (!fp) return 0;
  ConfigScanner scanner("fuzz.d");
  while (scanner.readLine(fp)) {
    ConfigScanner::Result r = scanner.scan();
    if (r == ConfigScanner::Warning || r == ConfigScanner::Fatal) {
      // A Warning or Fatal must carry a message; scanning goes on after either.
      if (scanner.message().empty()) std::abort();
      continue;
    }
    if (r != ConfigScanner::Entry) continue;
    const char *k = scanner.keyword();
    const char *v = scanner.value();
    size_t kl = std::strlen(k), vl = std::strlen(v);
    // An entry needs a non-empty keyword and value that together are shorter than kLineBuffer,
    // with the value starting with a value character and neither part holding a blank or tab.
    if (kl == 0 || vl == 0 || kl + vl >= ConfigScanner::kLineBuffer) std::abort();
    if (!ConfigScanner::isValueChar(static_cast<unsigned char>(v[0]))) std::abort();
    if (std::strpbrk(k, " \t") || std::strpbrk(v, " \t")) std::abort();
    ConfigScanner::Result q = scanner.scanQuotedMessage();
    // Text quoted by a successful scanQuotedMessage must hold no single quote.
    if (q == ConfigScanner::Entry && std::strchr(scanner.quoted(), '\'')) std::abort();
  }
  std::fclose(fp);
  return 0;
}
