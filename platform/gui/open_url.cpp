/*
 * Passes the URL to SDL and maps its zero-on-success result to true.
 */
#include "platform/gui/open_url.h"

#include <SDL2/SDL.h>

namespace gui {

bool open_url(const std::string& url) { return SDL_OpenURL(url.c_str()) == 0; }

}  // namespace gui
