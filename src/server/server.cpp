#include "server/server.h"

#include "windows/window.h"

namespace ruk {

Server::Server() = default;
Server::~Server() = default;

}  // namespace ruk
