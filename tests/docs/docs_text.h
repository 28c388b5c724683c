#pragma once

// Reads the user documentation for the drift guards: whole files, and the fenced example blocks.

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace vantor::docs {

inline std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline std::string DocPath(const std::string& file) { return std::string(VN_DOCS_DIR) + "/" + file; }

inline std::string Trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t\r");
  return s.substr(b, e - b + 1);
}

inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::stringstream s(text);
  for (std::string line; std::getline(s, line);) lines.push_back(line);
  return lines;
}

// The cells of a "a | b | c" line, trimmed; a leading and a trailing "|" are dropped.
inline std::vector<std::string> Cells(const std::string& line) {
  std::string t = Trim(line);
  if (!t.empty() && t.front() == '|') t.erase(0, 1);
  if (!t.empty() && t.back() == '|') t.pop_back();
  std::vector<std::string> cells;
  size_t start = 0;
  for (;;) {
    size_t bar = t.find('|', start);
    cells.push_back(Trim(t.substr(start, bar == std::string::npos ? std::string::npos : bar - start)));
    if (bar == std::string::npos) break;
    start = bar + 1;
  }
  return cells;
}

struct Block {
  std::string file;
  int line = 0;  // of the opening fence, 1-based
  std::vector<std::string> body;
};

// Every block fenced with ```<info>.
inline std::vector<Block> FencedBlocks(const std::string& file, const std::string& info) {
  std::vector<Block> blocks;
  std::vector<std::string> lines = Lines(ReadText(DocPath(file)));
  for (size_t i = 0; i < lines.size(); ++i) {
    if (Trim(lines[i]) != "```" + info) continue;
    Block b{file, static_cast<int>(i + 1), {}};
    for (++i; i < lines.size() && Trim(lines[i]) != "```"; ++i) b.body.push_back(lines[i]);
    blocks.push_back(std::move(b));
  }
  return blocks;
}

}  // namespace vantor::docs
