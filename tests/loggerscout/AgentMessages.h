// Reading the message strings that the agents push, for the end-to-end tests.
#ifndef QF_TESTS_AGENTMESSAGES_H
#define QF_TESTS_AGENTMESSAGES_H

#include <cstddef>
#include <regex>
#include <string>
#include <vector>

inline std::size_t occurrences(const std::string& s, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = s.find(part); at != std::string::npos; at = s.find(part, at + 1)) ++n;
  return n;
}

// An identity message of the named agent.
inline bool isIdentityOf(const std::string& m, const std::string& agent) {
  return m.rfind("ID_MSG:\"" + agent + "\":", 0) == 0;
}

// "DP_MSG:agent:QF-QF01:N:..." -> "QF-QF01"; "" for any other text.
inline std::string stationOf(const std::string& m) {
  static const std::regex header("^DP_MSG:[^:]*:([^:]+):[0-9]+:");
  std::smatch s;
  return std::regex_search(m, s, header) ? s[1].str() : std::string();
}

// The value of key in a station message, without the quotes of a String
// ("" when absent).
inline std::string valueOf(const std::string& m, const std::string& key) {
  const bool quoted = key.find(' ') != std::string::npos || key.find('\t') != std::string::npos;
  const std::string pair = (quoted ? "\"" + key + "\"" : key) + "=";
  const std::size_t at = m.find(pair);
  if (at == std::string::npos) return "";
  const std::size_t from = at + pair.size();
  std::string value = m.substr(from, m.find(';', from) - from);
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
    value = value.substr(1, value.size() - 2);
  return value;
}

// The keys of a station message in their order, without their quotes.
inline std::vector<std::string> keysOf(const std::string& msg) {
  std::size_t pos = 0;
  for (int i = 0; i < 4 && pos != std::string::npos; ++i) {
    pos = msg.find(':', pos);
    if (pos != std::string::npos) ++pos;
  }
  std::vector<std::string> keys;
  while (pos != std::string::npos && pos < msg.size()) {
    const std::size_t eq = msg.find('=', pos);
    std::string k = msg.substr(pos, eq - pos);
    if (k.size() >= 2 && k.front() == '"') k = k.substr(1, k.size() - 2);
    keys.push_back(k);
    const std::size_t end = msg.find(';', eq);
    pos = end == std::string::npos ? end : end + 1;
  }
  return keys;
}

#endif
