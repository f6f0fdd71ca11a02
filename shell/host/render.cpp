/*
 * Settles once per run how drawing is done, then hands that decision on in two stages.
 * chooseRenderPath gathers the user's variables, asks probeGl for a renderer string only when
 * gpuDevice finds a device node, and lets the pure chooseRender turn both into a choice. That
 * choice sits in one process-wide Chosen record, from which applyRender later sets up the web
 * view's settings. The first stage must come before GTK starts here, because the probe forks a
 * child that initialises GTK itself, and because GTK reads the variable set here.
 */
#include "shell/host/render.h"

#include <epoxy/gl.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtk/gtk.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <webkit/webkit.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <memory>

#include "core/files.h"
#include "core/gptr.h"
#include "core/io.h"

namespace host {
namespace {

constexpr char cairoRenderer[] = "cairo";
constexpr char logStart[] = "çizim: ";
constexpr char hardwareText[] = "donanım";
constexpr char softwareText[] = "yazılım";
constexpr char noGlText[] = "donanım GL'i yok";
constexpr char compositingOff[] = "hızlandırmasız";
constexpr char compositingOn[] = "hızlandırmalı";

// The lambda takes unsigned char because std::tolower is undefined for negative values, which a
// plain char can hold for bytes above 127.
std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return s;
}

// The pointer leads into env, so it lasts only as long as the map entry. A variable set to an
// empty value still counts as set; null means absent.
const std::string* envValue(const RenderEnv& env, const char* name) {
  auto it = env.find(name);
  return it == env.end() ? nullptr : &it->second;
}

// made tells a real decision from the default values, and logged keeps the log line to one even
// when several settings objects are served.
struct Chosen {
  bool made = false;
  RenderChoice choice;
  bool logged = false;
};
Chosen& chosen() {
  static Chosen c;
  return c;
}

}  // namespace

// Matches substrings in lower case, as real strings carry more than the name: "llvmpipe (LLVM
// 15.0.7, 256 bits)" gives true.
bool softwareGl(const std::string& glRenderer) {
  const std::string r = lower(glRenderer);
  for (const char* name : {"llvmpipe", "softpipe", "swrast", "software rasterizer"})
    if (r.find(name) != std::string::npos) return true;
  // An empty renderer string names no hardware, so it counts as software.
  return r.empty();
}

// With no GL and no variables set, software is true, gskRenderer is "cairo", noCompositing is
// true, and the log line reads "çizim: yazılım (donanım GL'i yok); GTK: cairo, WebKit:
// hızlandırmasız".
RenderChoice chooseRender(const std::optional<std::string>& glRenderer, const RenderEnv& env) {
  RenderChoice c;
  c.software = !glRenderer || softwareGl(*glRenderer);
  const std::string* gsk = envValue(env, "GSK_RENDERER");
  const std::string* webkitOff = envValue(env, "WEBKIT_DISABLE_COMPOSITING_MODE");
  const std::string* webkitOn = envValue(env, "WEBKIT_FORCE_COMPOSITING_MODE");
  if (c.software) {
    if (!gsk) c.gskRenderer = cairoRenderer;
    // Either WebKit variable blocks this by its presence alone, whatever its value.
    c.noCompositing = !webkitOff && !webkitOn;
  }

  std::string line = logStart;
  line += c.software ? softwareText : hardwareText;
  line += " (";
  line += glRenderer ? "GL: " + *glRenderer : std::string(noGlText);
  line += "); GTK: ";
  line += gsk ? *gsk + " (GSK_RENDERER)" : c.gskRenderer ? *c.gskRenderer : std::string("varsayılan");
  line += ", WebKit: ";
  if (webkitOff)
    line += "WEBKIT_DISABLE_COMPOSITING_MODE=" + *webkitOff;
  else if (webkitOn)
    line += "WEBKIT_FORCE_COMPOSITING_MODE=" + *webkitOn;
  else
    line += c.noCompositing ? compositingOff : compositingOn;
  c.logLine = std::move(line);
  return c;
}

std::optional<std::string> probeGl(int timeoutMs) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  io::Fd readEnd(fds[0]);
  io::Fd writeEnd(fds[1]);
  pid_t pid = fork();
  if (pid < 0) return std::nullopt;
  if (pid == 0) {
    // The child: GTK's own display and GL set-up, so the answer follows GDK_BACKEND,
    // GDK_DEBUG and the display exactly as the terminal's window will. It writes the renderer
    // string, or nothing, and ends without running any exit handler of the parent's.
    readEnd.reset();
    // gtk_init_check returns false without a display, where gtk_init would end the process with an
    // error; the child then simply exits with nothing written.
    if (gtk_init_check()) {
      GdkDisplay* display = gdk_display_get_default();
      GError* raw = nullptr;
      auto context = GRef<GdkGLContext>::adopt(display ? gdk_display_create_gl_context(display, &raw) : nullptr);
      GPtr<GError> error(raw);
      // GLib wants the error pointer null on entry. The first error now belongs to the holder
      // above, so raw is cleared before its second use.
      raw = nullptr;
      if (context && gdk_gl_context_realize(context.get(), &raw)) {
        gdk_gl_context_make_current(context.get());
        const char* r = reinterpret_cast<const char*>(glGetString(GL_RENDERER));
        if (r) {
          // The newline marks a whole answer; the parent takes no text without it.
          std::string answer = std::string(r) + "\n";
          (void)!write(writeEnd.get(), answer.data(), answer.size());
        }
        gdk_gl_context_clear_current();
      }
      GPtr<GError> realizeError(raw);
    }
    _exit(0);
  }
  // The parent must drop its own write end, or read would never report the end of the pipe and
  // each probe would last the full timeout.
  writeEnd.reset();
  std::string out;
  bool complete = false;
  // The deadline is fixed once, so interrupted calls and partial reads cannot stretch the wait.
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    // This also keeps a negative timeout from poll, which would take it as waiting for ever.
    if (left.count() <= 0) break;
    pollfd p{readEnd.get(), POLLIN, 0};
    int n = poll(&p, 1, int(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    char buf[512];
    ssize_t got = read(readEnd.get(), buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      complete = true;  // the child has ended (or closed its end)
      break;
    }
    out.append(buf, size_t(got));
  }
  readEnd.reset();
  // The kill has to precede waitpid, which has no time limit. The child is not reaped yet, so its
  // pid cannot have passed to another process.
  if (!complete) kill(pid, SIGKILL);  // a GL stack that hangs counts as none
  while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  auto nl = out.find('\n');
  // A line that came in time is not enough: the pipe must also have closed before the deadline.
  if (!complete || nl == std::string::npos) return std::nullopt;
  return out.substr(0, nl);
}

bool gpuDevice() {
  if (access("/dev/nvidia0", F_OK) == 0) return true;
  struct Close {
    void operator()(DIR* d) const { closedir(d); }
  };
  // unique_ptr skips its deleter for null, so a failed opendir never reaches closedir.
  std::unique_ptr<DIR, Close> d(opendir("/dev/dri"));
  if (!d) return false;
  bool found = false;
  while (dirent* e = readdir(d.get())) {
    std::string name = e->d_name;
    // rfind with position 0 tests for a prefix: "card0" and "renderD128" match, "by-path" does
    // not.
    if (name.rfind("renderD", 0) == 0 || name.rfind("card", 0) == 0) found = true;
  }
  return found;
}

void chooseRenderPath() {
  Chosen& c = chosen();
  if (c.made) return;
  RenderEnv env;
  for (const char* name : renderEnvNames)
    if (const char* v = std::getenv(name)) env[name] = v;
  // Without a GPU device node, GL can only be a software rasteriser: no need to ask it.
  c.choice = chooseRender(gpuDevice() ? probeGl() : std::nullopt, env);
  // GTK has no per-window renderer setting; it reads this variable when the first window is
  // realised, which is after this. WebKit's part goes through its settings (applyRender).
  if (c.choice.gskRenderer) g_setenv("GSK_RENDERER", c.choice.gskRenderer->c_str(), TRUE);
  c.made = true;
}

void applyRender(WebKitSettings* settings) {
  Chosen& c = chosen();
  if (!c.made) return;
  // When the choice is not "never", the policy is left untouched rather than set to some other
  // value.
  if (c.choice.noCompositing)
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  if (!c.logged) T::log(c.choice.logLine);
  c.logged = true;
}

}  // namespace host
