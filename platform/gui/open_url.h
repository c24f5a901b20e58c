// Hands a URL to the desktop's default handler (the browser for web links).
//
//   if (!gui::open_url("https://example.org/")) ...   // no handler, or it could not be started
//
// The URL goes to the handler as one argument (SDL_OpenURL: xdg-open on Linux), never through a
// shell. Callers decide what may be opened; this function checks nothing. Returns at once: the
// handler runs as its own process. Any thread.
#pragma once

#include <string>

namespace gui {

bool open_url(const std::string& url);

}  // namespace gui
