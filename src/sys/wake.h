// A descriptor that another thread makes readable: a thread that blocks in
// poll on its own descriptors adds this one, so whoever stops it can end the
// wait without closing what it reads.
#pragma once

#include <functional>
#include <stop_token>

#include "util/fd.h"
#include "util/result.h"

namespace ruk::sys {

class Wake {
public:
    static Result<Wake> create();
    // Readable from the first knock on; any thread, any number of times.
    void knock() const;
    bool knocked() const;
    int fd() const { return m_fd.get(); }

private:
    Fd m_fd;
};

// Knocks on `wake` when `stop` is requested, for as long as it lives.
using KnockOnStop = std::stop_callback<std::function<void()>>;

}  // namespace ruk::sys
