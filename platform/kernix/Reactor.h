// Internal to the core library: the one thread that waits for timers,
// descriptors and sockets. Handlers run on it must not block; they hand
// real work to the pool.
#pragma once

#include <boost/asio/io_context.hpp>

namespace Kernix::Detail {

boost::asio::io_context& GetReactor();

} // namespace Kernix::Detail
