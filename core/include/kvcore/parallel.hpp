// Running independent pieces of work on a few threads.
#pragma once

#include <cstddef>
#include <functional>

namespace kvcore {

// Calls work(i) once for every i below `count`, on at most `threads` threads (the calling thread
// among them), and returns when all calls have returned. The first exception a call throws is
// rethrown here once every thread has stopped; pieces not yet started then do not start.
void for_each_piece(std::size_t count, std::size_t threads,
                    const std::function<void(std::size_t)>& work);

}  // namespace kvcore
