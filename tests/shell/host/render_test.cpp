#include <gtest/gtest.h>

#include <cstdlib>

#include "shell/host/render.h"

namespace host {
namespace {

TEST(Render, SoftwareRasterisersAreKnownByName) {
  struct Row {
    const char* renderer;
    bool software;
  } rows[] = {
      {"llvmpipe (LLVM 15.0.6, 256 bits)", true},
      {"softpipe", true},
      {"Software Rasterizer", true},
      {"Mesa DRI swrast", true},
      {"D3D12 (Microsoft Basic Render Driver) LLVMPIPE", true},
      {"", true},
      {"Mesa Intel(R) UHD Graphics 620 (KBL GT2)", false},
      {"AMD Radeon RX 6600 (navi23, LLVM 15.0.6, DRM 3.49, 6.1.0-13-amd64)", false},
      {"NVIDIA GeForce GTX 1050/PCIe/SSE2", false},
      {"V3D 4.2", false},
  };
  for (const auto& r : rows) EXPECT_EQ(softwareGl(r.renderer), r.software) << r.renderer;
}

TEST(Render, PathFollowsTheGlRendererAndTheUserWins) {
  const std::string hw = "Mesa Intel(R) UHD Graphics 620 (KBL GT2)", sw = "llvmpipe (LLVM 15.0.6, 256 bits)";
  struct Row {
    std::optional<std::string> gl;
    RenderEnv env;
    bool software;
    std::optional<std::string> gsk;
    bool noCompositing;
    std::string log;
  } rows[] = {
      {hw, {}, false, {}, false, "çizim: donanım (GL: " + hw + "); GTK: varsayılan, WebKit: hızlandırmalı"},
      {sw, {}, true, "cairo", true, "çizim: yazılım (GL: " + sw + "); GTK: cairo, WebKit: hızlandırmasız"},
      {std::nullopt, {}, true, "cairo", true, "çizim: yazılım (donanım GL'i yok); GTK: cairo, WebKit: hızlandırmasız"},
      // The user's GSK_RENDERER stays; WebKit still follows the machine.
      {sw, {{"GSK_RENDERER", "ngl"}}, true, {}, true,
       "çizim: yazılım (GL: " + sw + "); GTK: ngl (GSK_RENDERER), WebKit: hızlandırmasız"},
      {hw, {{"GSK_RENDERER", "cairo"}}, false, {}, false,
       "çizim: donanım (GL: " + hw + "); GTK: cairo (GSK_RENDERER), WebKit: hızlandırmalı"},
      // The user's WebKit variables leave the policy alone: the engine reads them itself.
      {sw, {{"WEBKIT_FORCE_COMPOSITING_MODE", "1"}}, true, "cairo", false,
       "çizim: yazılım (GL: " + sw + "); GTK: cairo, WebKit: WEBKIT_FORCE_COMPOSITING_MODE=1"},
      {std::nullopt, {{"WEBKIT_DISABLE_COMPOSITING_MODE", "1"}}, true, "cairo", false,
       "çizim: yazılım (donanım GL'i yok); GTK: cairo, WebKit: WEBKIT_DISABLE_COMPOSITING_MODE=1"},
      {hw, {{"WEBKIT_DISABLE_COMPOSITING_MODE", "1"}}, false, {}, false,
       "çizim: donanım (GL: " + hw + "); GTK: varsayılan, WebKit: WEBKIT_DISABLE_COMPOSITING_MODE=1"},
      // Other variables play no part.
      {hw, {{"LIBGL_ALWAYS_SOFTWARE", "1"}}, false, {}, false,
       "çizim: donanım (GL: " + hw + "); GTK: varsayılan, WebKit: hızlandırmalı"},
  };
  for (const auto& r : rows) {
    RenderChoice c = chooseRender(r.gl, r.env);
    std::string in = r.gl.value_or("(no GL)") + " env:";
    for (auto& [k, v] : r.env) in += " " + k + "=" + v;
    EXPECT_EQ(c.software, r.software) << in;
    EXPECT_EQ(c.gskRenderer, r.gsk) << in;
    EXPECT_EQ(c.noCompositing, r.noCompositing) << in;
    EXPECT_EQ(c.logLine, r.log) << in;
  }
}

// Xvfb has no GPU: GTK's GL there is Mesa's software rasteriser, and with GL turned off in GDK
// there is none. The probe runs GTK in a child, so this process never initialises it.
TEST(Render, ProbeNamesTheDisplaysGlRenderer) {
  unsetenv("GDK_DEBUG");  // the sanitizer run turns GL off in GDK for everything else
  auto gl = probeGl();
  ASSERT_TRUE(gl) << "no GL renderer on the Xvfb display";
  EXPECT_TRUE(softwareGl(*gl)) << *gl;

  setenv("GDK_DEBUG", "gl-disable", 1);
  EXPECT_EQ(probeGl(), std::nullopt);
  unsetenv("GDK_DEBUG");

  unsetenv("DISPLAY");  // no display at all
  EXPECT_EQ(probeGl(), std::nullopt);
}

}  // namespace
}  // namespace host
