// Pinning of relative path settings. A tool child that starts in another
// working directory than ours would read relative paths in its environment
// against that directory; the pins are absolute values that keep the meaning
// the settings have here. Nothing is kept between calls.
#pragma once

#include "base/result.hpp"

#include <array>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quon_lumora::backend {

struct PathPin {
    std::string name;
    std::string value;  // for a path list, the ":"-joined text

    bool operator==(const PathPin&) const = default;
};

inline constexpr std::array<std::string_view, 51> single_path_variables = {
    "MORVANE_LUMORA_HOME",
    "LUMORA_HOME",
    "MORVANE_LUMORA_DOCUMENTS_HOME",
    "MORVANE_LUMORA_PROJECTS_HOME",
    "MORVANE_LUMORA_SANDBOX_HOME",
    "LUMORA_LOCAL_REPO",
    "MORVANE_LLAMA_CPP_PATH",
    "MORVANE_LLAMA_CPP_SCRIPTS_DIR",
    "MORVANE_SD_CPP_PATH",
    "MORVANE_WHISPER_CPP_PATH",
    "LLAMA_SERVER_PATH",
    "WHISPER_SERVER_PATH",
    "SD_CLI_PATH",
    "SD_SERVER_PATH",
    "LLAMA_ARG_MODEL",
    "LLAMA_ARG_MMPROJ",
    "LLAMA_ARG_MODEL_DRAFT",
    "LLAMA_ARG_SPEC_DRAFT_MODEL",
    "AMDGPU_ASIC_ID_TABLE_PATH",
    "VLLM_CACHE_ROOT",
    "GGML_BACKEND_PATH",
    "CUDA_PATH",
    "HIP_PATH",
    "HIP_PATH_57",
    "ROCM_PATH",
    "MLX_HOSTFILE",
    "MLX_IBV_DEVICES",
    "OLLAMA_MODELS",
    "DG_VISUAL_BIN",
    "MORVANE_DG_SHIM",
    "MORVANE_COMPILE_LOCATION",
    "TORCHINDUCTOR_CACHE_DIR",
    "MORVANE_DIFFUSION_COMPILE_CACHE_DIR",
    "MORVANE_DIFFUSION_COND_CACHE_DIR",
    "HF_HOME",
    "HF_HUB_CACHE",
    "HUGGINGFACE_HUB_CACHE",
    "HF_XET_CACHE",
    "HF_DATASETS_CACHE",
    "HF_ASSETS_CACHE",
    "HF_TOKEN_PATH",
    "UV_CACHE_DIR",
    "TRANSFORMERS_CACHE",
    "SENTENCE_TRANSFORMERS_HOME",
    "XDG_CACHE_HOME",
    "XDG_CONFIG_HOME",
    "XDG_DATA_HOME",
    "MORVANE_LUMORA_CHILD_RECORD",
    "MORVANE_LLAMA_INSTALLER",
    "CUDA_HOME",
    "CUDA_ROOT",
};

inline constexpr std::array<std::string_view, 3> path_list_variables = {
    "MORVANE_ALLOW_LOCAL_PREQUANT_PATH",
    "CUDA_RUNTIME_DLL_DIR",
    "PYTHONPATH",
};

// The single-path settings whose values may refer to other variables.
inline constexpr std::array<std::string_view, 7> expanding_path_variables = {
    "HF_HOME",
    "HF_HUB_CACHE",
    "HF_TOKEN_PATH",
    "XDG_CACHE_HOME",
    "HF_ASSETS_CACHE",
    "HUGGINGFACE_HUB_CACHE",
    "SENTENCE_TRANSFORMERS_HOME",
};

// What the pinning reads: the environment, the current directory and the
// user's home. The default reads this process's own.
struct PinningSource {
    // A variable's value; none when it is unset or not valid UTF-8.
    std::function<std::optional<std::string>(std::string_view)> env;
    // The current directory; none when it cannot be read (deleted, say).
    std::function<std::optional<std::filesystem::path>()> current_dir;
    std::optional<std::filesystem::path> home;

    static PinningSource process();
};

// The pins a child started in `target` needs, or the first failure. The
// failure text begins with the variable's name. Names in `exclusions` are
// neither pinned nor checked (the caller removes them from the child).
//
// When a relative setting cannot be pinned because our own working directory
// is gone, the call fails: such a context cannot be made sound, and letting
// the child inherit the vanished directory and the relative value would only
// move the failure into the backend.
Result<std::vector<PathPin>> pins_for_move(const std::filesystem::path& target,
                                           std::span<const std::string_view> exclusions);
Result<std::vector<PathPin>> pins_for_move_with(const PinningSource& source, const std::filesystem::path& target,
                                                std::span<const std::string_view> exclusions);

// Whether a value of this variable is a path at all (some settings also
// take flags or inline JSON).
bool names_a_path(std::string_view name, std::string_view value);

// A leading "~" or "~user" expanded against `home_text`.
std::string expand_windows_user(std::string_view value, std::string_view home_text,
                                const std::optional<std::string>& user);

using EnvLookup = std::function<std::optional<std::string>(std::string_view)>;

// "$NAME" and "${NAME}" replaced from the environment; unknown references
// stay as written.
std::string expand_posix_vars(std::string_view text, const EnvLookup& env);
// "%NAME%", "$NAME", "${NAME}", with "%%", "$$" and single-quoted spans.
std::string expand_windows_vars(std::string_view text, const EnvLookup& env);

}  // namespace quon_lumora::backend
