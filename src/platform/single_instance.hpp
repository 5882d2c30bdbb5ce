// One running copy per user: the first copy holds a lock file and listens on
// a UNIX socket in the runtime folder; a later copy hands its arguments and
// working directory to it and ends with status 0.
#pragma once

#include "platform/framework.hpp"

#include <functional>
#include <string>
#include <vector>

namespace quon_lumora::platform {

using SecondInstanceCallback =
    std::function<void(AppHandle& app, const std::vector<std::string>& args, const std::string& cwd)>;

Plugin single_instance_plugin(SecondInstanceCallback callback);

}  // namespace quon_lumora::platform
