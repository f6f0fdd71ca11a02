#pragma once
// How the window and the web view draw. A machine with hardware GL keeps GTK's and WebKit's
// accelerated defaults. Where GL is only a software rasteriser (llvmpipe, softpipe, swrast) or
// missing, accelerated drawing costs memory and start time and gains nothing: GTK then draws
// with cairo and WebKit without accelerated compositing. The user's own GSK_RENDERER and
// WebKit compositing variables always win over the choice made here.
#include <map>
#include <optional>
#include <string>

typedef struct _WebKitSettings WebKitSettings;

namespace host {

// The variables the choice reads from the user's environment, by name; absent when unset.
using RenderEnv = std::map<std::string, std::string>;
inline constexpr const char* renderEnvNames[] = {"GSK_RENDERER", "WEBKIT_DISABLE_COMPOSITING_MODE",
                                                 "WEBKIT_FORCE_COMPOSITING_MODE"};

struct RenderChoice {
  bool software = false;                   // the path taken
  std::optional<std::string> gskRenderer;  // to put into the environment (the user set none)
  bool noCompositing = false;              // WebKit's hardware-acceleration policy "never"
  std::string logLine;                     // the one log line that names the path
  bool operator==(const RenderChoice&) const = default;
};

// True for renderer strings of a software rasteriser; pure.
bool softwareGl(const std::string& glRenderer);

// The path for a GL renderer string (absent: no usable GL) and the user's environment; pure.
RenderChoice chooseRender(const std::optional<std::string>& glRenderer, const RenderEnv& env);

// The GL renderer string GTK would get on this display, asked in a short-lived child process so
// that this process never loads the GL driver for nothing; absent when there is no GL, the
// probe fails or takes longer than timeoutMs. Call before any other thread exists and before
// GTK is initialised here. Blocks up to timeoutMs.
std::optional<std::string> probeGl(int timeoutMs = 5000);

// True when the machine has a GPU device node (a DRM card or render node, or NVIDIA's own):
// hardware GL needs one, so without one the probe is not needed.
bool gpuDevice();

// At start, before GTK and the web view are set up, on the only thread: probes (when there is
// a GPU device), decides, puts GSK_RENDERER into the environment when the choice says so, and
// keeps the choice for applyRender. Runs once; later calls do nothing.
void chooseRenderPath();

// Main thread: gives the web view's settings the chosen policy and writes the log line (once
// per run; nothing when chooseRenderPath never ran).
void applyRender(WebKitSettings* settings);

}  // namespace host
