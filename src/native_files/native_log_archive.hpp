// "download_logs_to_downloads": the backend's log archive into Downloads.
#pragma once

#include "native_files/native_file_dialogs.hpp"
#include "ownership/desktop_auth.hpp"

namespace quon_lumora::native_files::native_file_dialogs {

struct LogDownloadOptions {
    ownership::desktop_auth::DesktopAuthOptions auth;
    StreamOptions stream;
};

Result<std::string> download_logs_to_downloads(const platform::Paths& paths, backend::BackendProcess& backend,
                                               diagnostics::DiagnosticsSnapshot& diagnostics,
                                               const LogDownloadInput& input, const LogDownloadOptions& options = {});

}  // namespace quon_lumora::native_files::native_file_dialogs
