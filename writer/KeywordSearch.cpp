#include "KeywordSearch.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

TKeywordSearch::TKeywordSearch(std::initializer_list<const char*> keywords) {
  for (const char* keyword : keywords) {
    keywords_.emplace_back(keyword, static_cast<qsizetype>(std::strlen(keyword)));
    longest_ = std::max(longest_, keywords_.back().size());
  }
}

unsigned TKeywordSearch::Search(const QString& text, qsizetype from, unsigned found) const {
  for (std::size_t i = 0; i < keywords_.size(); ++i) {
    if (found & (1u << i)) continue;
    if (text.indexOf(keywords_[i], from) >= 0) found |= 1u << i;
  }
  return found;
}

namespace {

// The very same characters: copy on write means nobody changed them.
bool Same(const QString& a, const QString& b) {
  return a.isSharedWith(b) && a.constData() == b.constData() && a.size() == b.size();
}

}  // namespace

void TKeywordSearch::Begin(const QString& text) {
  // What goes on after KeepFrom is only the end of the text searched; unless
  // it is all of it, it is searched again (it came with the last piece).
  const bool known = Same(text, searched_) || (restFrom_ == 0 && Same(text, rest_));
  known_ = known ? text.size() : 0;
  if (!known) found_ = 0;
  searched_.clear();
  rest_.clear();
}

void TKeywordSearch::End(const QString& text) {
  // A keyword that ends in the new part may start up to longest_ - 1 earlier.
  found_ = Search(text, std::max<qsizetype>(0, known_ - (longest_ - 1)), found_);
  searched_ = text;
  known_ = 0;
}

bool TKeywordSearch::Holds(QLatin1String keyword) const {
  for (std::size_t i = 0; i < keywords_.size(); ++i)
    if (keywords_[i] == keyword) return found_ & (1u << i);
  throw std::invalid_argument("not a keyword of this search: " + keyword.toString().toStdString());
}

void TKeywordSearch::KeepFrom(const QString& rest, qsizetype from) {
  searched_.clear();
  rest_ = rest;
  restFrom_ = from;
}
