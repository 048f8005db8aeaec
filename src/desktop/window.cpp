/*
 * Turns a dialog's filter text into a label with its patterns, and tests a storage folder by
 * writing a probe file into it. The two functions share no state, and each throws on input it
 * cannot use instead of handing back a partial result.
 */
#include "desktop/window.hpp"

#include <unistd.h>

#include <fstream>
#include <stdexcept>
#include <system_error>

#include "base/text.hpp"

namespace desktop {

FileFilter parse_file_filter(const std::string& text) {
  // Searching from the right lets the label hold parentheses of its own: "Audio (tous) (*.mp3)"
  // gives the label "Audio (tous)".
  const auto open = text.rfind('(');
  const bool closed = !text.empty() && text.back() == ')';
  if (open == std::string::npos || !closed)
    throw std::invalid_argument("Filtre de fichiers illisible : « " + text + " »");
  FileFilter filter;
  filter.label = base::text::strip(std::string_view(text).substr(0, open));
  const auto inside = std::string_view(text).substr(open + 1, text.size() - open - 2);
  std::size_t start = 0;
  // For "*.mp3;*.flac" `start` goes 0, 6, 13 and passes the size of 12, which ends the loop.
  while (start <= inside.size()) {
    auto end = inside.find(';', start);
    if (end == std::string_view::npos) end = inside.size();
    auto pattern = base::text::strip(inside.substr(start, end - start));
    if (!pattern.empty()) filter.patterns.push_back(std::move(pattern));
    start = end + 1;
  }
  if (filter.label.empty() || filter.patterns.empty())
    throw std::invalid_argument("Filtre de fichiers illisible : « " + text + " »");
  return filter;
}

void prepare_storage(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec || !std::filesystem::is_directory(folder))
    throw std::runtime_error("Le dossier de stockage de la fenêtre " + folder.string() +
                             " ne peut pas être créé" + (ec ? " : " + ec.message() : ""));
  // The process id keeps two processes probing the same folder from sharing one file.
  const auto probe = folder / (".essai-ecriture-" + std::to_string(::getpid()));
  {
    std::ofstream out(probe, std::ios::binary | std::ios::trunc);
    out << "ok";
    // Pushes the buffered bytes out now, so that a failed write shows in the stream's state tested
    // next.
    out.flush();
    if (!out) {
      std::filesystem::remove(probe, ec);
      throw std::runtime_error("Le dossier de stockage de la fenêtre " + folder.string() +
                               " n'est pas accessible en écriture");
    }
  }
  std::filesystem::remove(probe, ec);
}

}  // namespace desktop
