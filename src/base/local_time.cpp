#include "base/local_time.hpp"

namespace base::local_time {

std::tm parts(std::chrono::system_clock::time_point at) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(at);
  std::tm local{};
  localtime_r(&seconds, &local);
  return local;
}

std::string format(std::chrono::system_clock::time_point at, const char* pattern) {
  const std::tm local = parts(at);
  char text[64];
  const std::size_t n = std::strftime(text, sizeof text, pattern, &local);
  return std::string(text, n);
}

std::chrono::year_month_day date(std::chrono::system_clock::time_point at) {
  const std::tm local = parts(at);
  return std::chrono::year{local.tm_year + 1900} / std::chrono::month{static_cast<unsigned>(local.tm_mon + 1)} /
         std::chrono::day{static_cast<unsigned>(local.tm_mday)};
}

std::string today() { return format(std::chrono::system_clock::now(), "%Y-%m-%d"); }

}  // namespace base::local_time
