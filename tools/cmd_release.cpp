// lumavesta-tool release: a signed update package and its manifest, ready to upload.
#include <glib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/clock.h"
#include "core/gptr.h"
#include "settings.h"
#include "tools/args.h"
#include "tools/debs.h"
#include "tools/files.h"
#include "tools/rollout_manifest.h"
#include "tools/run.h"
#include "tools/sign.h"
#include "tools/tool.h"
#include "updater/entry.h"
#include "updater/manifest.h"
#include "updater/package.h"
#include "updater/verify.h"
#include "updater/version.h"

namespace cmd_release {
namespace {

namespace fs = std::filesystem;
using tool::fail;

// The version served from OUTDIR until now, when it is another version than this release's.
struct Served {
  nlohmann::ordered_json manifest;    // the manifest this release writes
  std::optional<std::string> before;  // the version it replaces; absent: the same version, or none
  bool hadRollout = false;            // the replaced manifest staged its version
};

// Versions whose numbers differ only by trailing zeros: "1.2" and "1.2.0" are one version to a
// person, though the terminal's rule reads the longer one as newer.
bool sameSpeltOtherwise(const std::string& a, const std::string& b) {
  auto trim = [](Updater::Numbers n) {
    while (!n.empty() && n.back() == 0) n.pop_back();
    return n;
  };
  return trim(Updater::numbers(a, -1)) == trim(Updater::numbers(b, -1));
}

// The manifest this release goes into. One of the same version (made by the release of another
// architecture) is joined, so that the packages of every platform stay announced beside this one.
// One of an older version is the release served until now: this one replaces it with a new
// manifest, without its rollout or its other platforms' entries. One of a newer version is
// replaced only when withdraw names it. A manifest that is not one is refused before anything is
// built.
Served manifestFor(const std::string& path, const std::string& v, const std::optional<std::string>& withdraw) {
  const nlohmann::ordered_json fresh = {{"version", v}, {"platforms", nlohmann::ordered_json::object()}};
  if (!fs::exists(path)) {
    if (withdraw) fail("--withdraw " + *withdraw + ": " + path + " does not exist, no version is served");
    return {fresh, std::nullopt};
  }
  auto m = nlohmann::ordered_json::parse(tool::readFile(path), nullptr, false);
  if (!m.is_object() || !m.contains("version") || !m["version"].is_string() ||
      (m.contains("platforms") && !m["platforms"].is_object()))
    fail(path + " is not an update manifest; move it away to start a new one");
  const std::string had = m["version"].get<std::string>();
  if (had == v) {
    if (withdraw) fail("--withdraw " + *withdraw + ": " + path + " serves " + v + " itself; leave --withdraw out");
    if (!m.contains("platforms")) m["platforms"] = nlohmann::ordered_json::object();
    return {m, std::nullopt};
  }
  if (!Updater::dotted(had))
    fail(path + " announces version " + had + ", which is no dotted decimal version; move it away to start a new one");
  if (sameSpeltOtherwise(had, v))
    fail(path + " announces version " + had + ", the same version as " + v + " spelt otherwise; release it as " +
         had + " to add a platform, or give the next version a new number");
  const bool hadRollout = m.contains("rollout");
  if (Updater::compare(had, v) == Updater::Verdict::newer) {
    if (withdraw)
      fail("--withdraw " + *withdraw + ": " + path + " serves " + had + ", older than " + v +
           "; a next release replaces it without --withdraw");
    return {fresh, had, hadRollout};
  }
  if (withdraw != had)
    fail(path + " serves " + had + ", newer than " + v + ". Terminals that run " + had + " keep it (none goes back " +
         "to an older version); to serve " + v + " to the others instead, name the version it replaces: --withdraw " +
         had);
  return {fresh, had, hadRollout};
}

// The versions of the releases in OUTDIR, each with its files: the update packages
// (<prefix>-<V>-linux-<arch>.zip) and the runtime and kiosk packages (lumavesta-<label>_<V>_<arch>.deb).
std::map<std::string, std::vector<std::string>> releasesIn(const std::string& outTop, const std::string& outDir,
                                                           const std::string& prefix) {
  std::map<std::string, std::vector<std::string>> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(outDir, ec)) {
    const std::string n = e.path().filename().string();
    if (!e.is_regular_file(ec) || !n.starts_with(prefix + "-") || !n.ends_with(".zip")) continue;
    const std::string middle = n.substr(prefix.size() + 1, n.size() - prefix.size() - 5);
    const auto at = middle.find("-linux-");
    if (at == std::string::npos || !Updater::dotted(middle.substr(0, at))) continue;
    out[middle.substr(0, at)].push_back(e.path().string());
  }
  for (const auto& e : fs::directory_iterator(outTop, ec)) {
    if (!e.is_regular_file(ec)) continue;
    const auto version = tool::debs::versionIn(e.path().filename().string());
    if (version && Updater::dotted(*version)) out[*version].push_back(e.path().string());
  }
  return out;
}

// After the manifest of v replaced the one of before: the files of v and before stay (a terminal
// that read the old manifest a moment ago still downloads its package), and of the other
// releases the keep - 1 newest; the rest go, each named.
void removeOldReleases(const std::string& outTop, const std::string& outDir, const std::string& prefix,
                       const std::string& v, const std::string& before, int keep) {
  auto releases = releasesIn(outTop, outDir, prefix);
  std::vector<std::string> others;
  for (const auto& [version, files] : releases)
    if (version != v && version != before) others.push_back(version);
  std::sort(others.begin(), others.end(), [](const std::string& a, const std::string& b) {
    return Updater::compare(b, a) == Updater::Verdict::newer;  // newest first
  });
  std::string kept = before;
  int kepts = 1;
  for (std::size_t i = 0; i < others.size(); ++i) {
    if (static_cast<int>(i) + 1 < keep) {
      kept += ", " + others[i];
      ++kepts;
      continue;
    }
    std::string names;
    for (const auto& f : releases[others[i]]) {
      std::error_code ec;
      if (!fs::remove(f, ec) && ec) fail("cannot remove " + f + ": " + ec.message());
      names += " " + fs::path(f).filename().string();
    }
    std::printf("removed release %s:%s\n", others[i].c_str(), names.c_str());
  }
  std::printf("kept release%s %s beside %s (a terminal that read the manifest before still downloads it)\n",
              kepts > 1 ? "s" : "", kept.c_str(), v.c_str());
}

// The bundle's update keys, which every terminal of this release checks its updates with; the
// signing key must be one of them, or the release is one that no terminal would ever install.
std::vector<ossl::Key> bundleKeys(const std::string& bundle, const std::string& shown, EVP_PKEY* key,
                                  const std::string& keyFile) {
  const std::string pub = bundle + "/Resources/update.pub";
  if (!fs::exists(pub))
    fail(shown + " has no Resources/update.pub: its terminals could check no update; build it with the "
         "publisher's public key (LV_UPDATE_KEY)");
  auto keys = tool::readPublicKeys(pub);
  if (keys.empty()) fail(pub + " holds no PEM public key");
  if (!tool::matchesOne(key, keys))
    fail(keyFile + " is not the key of " + pub + ": every terminal of this release would refuse its packages. "
         "Sign with the private key whose public key the bundle ships (lumavesta-tool keygen wrote them as a pair)");
  return keys;
}

// What was written, read back from OUTDIR as the terminal will read it from the server: the
// package verifies under the bundle's key file with the signature and unpacks into a bundle the
// installer accepts as version v; then the manifest offers that package at its address with
// that signature.
void verifyPackage(const std::string& zip, const Updater::Package& entry, const std::string& keyFile,
                   const std::string& v, const std::string& staging) {
  const tool::Mapped bytes(zip);
  if (!Updater::verify(bytes.bytes(), entry.signature, keyFile))
    fail(zip + ", read back, does not verify under " + keyFile);
  if (!Updater::entryHolds(entry, v, keyFile) || *entry.size != bytes.bytes().size() ||
      *entry.sha256 != Updater::sha256(bytes.bytes()))
    fail(zip + ", read back, is not the size and hash its signed entry names");
  const std::string unpackedDir = staging + "/check";
  if (g_mkdir_with_parents(unpackedDir.c_str(), 0700) != 0)
    fail("cannot create " + unpackedDir + ": " + g_strerror(errno));
  tool::run({"unzip", "-q", zip, "-d", unpackedDir});
  auto verdict = Updater::mayInstall(Updater::unpacked(unpackedDir), v);
  if (!verdict.ok)
    fail(zip + " is not a package the terminal installs as " + v + " (one .app folder with a program AppRun and an "
         "Info.json of version " + v + "; found version '" + verdict.found + "')");
}

bool manifestOffers(const std::string& path, const std::string& v, const Updater::Package& entry) {
  auto m = Updater::readManifest(tool::readFile(path));
  return m && m->version == v && m->package && m->package->url == entry.url &&
         m->package->signature == entry.signature && m->package->entrySignature == entry.entrySignature &&
         m->package->size == entry.size && m->package->sha256 == entry.sha256;
}

int run(const tool::Args& args) {
  auto p = tool::parse(args, {}, {"--key", "--version", "--base-url", "--passphrase-fd", "--rollout", "--ramp-days",
                                     "--keep", "--withdraw"});
  tool::expect(p, 2);
  auto keyFile = p.value("--key");
  auto version = p.value("--version");
  // The address this build's terminals ask; another is for a build made with another LV_UPDATE_BASE.
  const std::string baseUrl = p.value("--base-url").value_or(settings::updateBase);
  if (!keyFile || !version) throw tool::Usage("--key and --version are required");
  const std::string v = *version;
  if (!Updater::dotted(v)) throw tool::Usage("--version must be dotted decimal such as 1.4.2, got '" + v + "'");
  std::string base = baseUrl;
  while (!base.empty() && base.back() == '/') base.pop_back();
  // The terminal skips a package address that does not begin with "https://" exactly.
  if (base.rfind("https://", 0) != 0 || base.size() == 8) throw tool::Usage("--base-url must begin with https://");
  std::optional<nlohmann::ordered_json> rollout;
  if (auto share = p.value("--rollout")) {
    const int days = p.has("--ramp-days") ? tool::wholeArg(*p.value("--ramp-days"), "--ramp-days", 1, 3650) : 0;
    rollout = tool::rolloutJson(tool::wholeArg(*share, "--rollout", 1, 100), days, T::unixNow());
  } else if (p.has("--ramp-days")) {
    throw tool::Usage("--ramp-days needs --rollout");
  }
  const int keep = p.has("--keep") ? tool::wholeArg(*p.value("--keep"), "--keep", 1, 1000) : 1;
  const auto withdraw = p.value("--withdraw");

  const fs::path bundle = fs::absolute(p.pos[0]).lexically_normal();
  const std::string name = (bundle.has_filename() ? bundle : bundle.parent_path()).filename().string();
  if (name.size() <= 4 || name.substr(name.size() - 4) != ".app" || !fs::is_directory(bundle))
    fail(p.pos[0] + " is not a bundle folder whose name ends in .app");
  // The terminal installs only a package whose bundle has a program AppRun, which it starts.
  if (Updater::kindOf(bundle.string() + "/AppRun") != Updater::Kind::program)
    fail(p.pos[0] + " has no program AppRun at its top (an executable file, not a link): the terminal starts a "
         "bundle by its AppRun and installs no package without one; build it with cmake --install");
  const std::string outDir = p.pos[1] + Updater::updateFolder;
  ossl::Key key = tool::readPrivateKey(*keyFile, tool::passphraseOption(p.value("--passphrase-fd")));
  bundleKeys(bundle.string(), p.pos[0], key.get(), *keyFile);
  const std::string manifestPath = outDir + "/latest.json";
  Served served = manifestFor(manifestPath, v, withdraw);
  nlohmann::ordered_json& manifest = served.manifest;

  // The version goes into a copy: the publisher's own bundle stays as it was.
  const tool::TempFolder stagingFolder("lumavesta-release-XXXXXX");
  if (stagingFolder.path().empty()) fail("cannot make a staging folder: " + stagingFolder.why());
  const std::string& staging = stagingFolder.path();
  tool::run({"cp", "-a", "--", bundle.string(), staging + "/" + name}, {.cwd = staging.c_str()});
  const std::string infoPath = staging + "/" + name + "/Info.json";
  auto info = nlohmann::ordered_json::object();
  if (fs::exists(infoPath)) {
    info = nlohmann::ordered_json::parse(tool::readFile(infoPath), nullptr, false);
    if (!info.is_object()) fail(p.pos[0] + "/Info.json is not a JSON object");
  }
  info["CFBundleShortVersionString"] = v;
  tool::writeFile(infoPath, info.dump() + "\n");

  const std::string package = name.substr(0, name.size() - 4) + "-" + v + "-" + Updater::platformKey + ".zip";
  // The bundle folder at the top level, symbolic links kept as links.
  tool::run({"zip", "-q", "-r", "-y", staging + "/" + package, name}, {.cwd = staging.c_str()});
  const std::string bytes = tool::readFile(staging + "/" + package);
  const std::string signature = tool::sign(key.get(), bytes, false);
  const auto debs = tool::debs::build(staging + "/" + name, v, staging);

  GPtr<gchar> escaped(g_uri_escape_string(package.c_str(), nullptr, FALSE));
  const std::string url = base + Updater::updateFolder + "/" + escaped.get();
  // A new version starts without the rollout of the version before (its manifest is new); a
  // second platform of this version keeps the one in force.
  if (auto note = tool::releaseRollout(manifest, rollout, T::unixNow())) std::fprintf(stderr, "%s\n", note->c_str());
  // The entry is signed too, over its version, size and hash: a terminal that has once seen
  // such an entry stops a download past the size and refuses other bytes before it reads them.
  // Terminals of earlier versions ignore the added fields.
  const Updater::Digest digest = Updater::sha256(bytes);
  const std::string entrySignature =
      tool::sign(key.get(), Updater::entryText(Updater::platformKey, v, bytes.size(), digest), false);
  const Updater::Package entry{url, signature, entrySignature, bytes.size(), digest};
  manifest["platforms"][Updater::platformKey] = {{"url", url},
                                                 {"signature", signature},
                                                 {"size", bytes.size()},
                                                 {"sha256", Updater::hexOf(digest)},
                                                 {"entrySignature", entrySignature}};
  // Read back before anything goes to OUTDIR: a package that fails leaves nothing behind.
  verifyPackage(staging + "/" + package, entry, staging + "/" + name + "/Resources/update.pub", v, staging);
  if (g_mkdir_with_parents(outDir.c_str(), 0755) != 0) fail("cannot create " + outDir + ": " + g_strerror(errno));
  // The package is in place before the manifest that offers it, and the manifest is replaced by
  // one rename once it reads back whole: a terminal reading the served folder meanwhile gets the
  // old manifest or the new one, and the package of either is there.
  const std::string placed = outDir + "/" + package;
  tool::writeFile(placed, bytes);
  if (Updater::sha256(tool::Mapped(placed).bytes()) != digest) {
    fs::remove(placed);
    fail(placed + ", read back, is not the package that was signed");
  }
  const std::string side = outDir + "/.latest.json.new";
  tool::writeFile(side, manifest.dump(2) + "\n");
  if (!manifestOffers(side, v, entry)) {
    // A manifest that would send terminals elsewhere is not left for upload.
    fs::remove(side);
    fail(manifestPath + ", read back, does not offer " + url + " with its signatures as version " + v);
  }
  if (::rename(side.c_str(), manifestPath.c_str()) != 0) {
    const std::string why = g_strerror(errno);
    fs::remove(side);
    fail("cannot put " + manifestPath + " in place: " + why);
  }
  tool::debs::write(debs, p.pos[0], p.pos[1]);
  if (served.before) {
    std::printf("release %s replaces %s in %s\n", v.c_str(), served.before->c_str(), manifestPath.c_str());
    if (served.hadRollout && !rollout)
      std::printf("the rollout of %s does not carry over: %s is offered to every terminal (stage it with "
                  "--rollout PCT)\n", served.before->c_str(), v.c_str());
    removeOldReleases(p.pos[1], outDir, name.substr(0, name.size() - 4), v, *served.before, keep);
  }
  // One line: a staged release says its share at its end.
  const std::string staged = rollout ? "; " + tool::describeRollout(manifest, T::unixNow()) : "";
  std::printf("release %s: wrote %s/%s (%zu bytes, signed and verified) and %s/latest.json; upload the package "
              "first and latest.json last to %s%s/%s\n",
              v.c_str(), outDir.c_str(), package.c_str(), bytes.size(), outDir.c_str(), base.c_str(),
              Updater::updateFolder, staged.c_str());
  return 0;
}

tool::Register reg({"release",
                    "--key PRIVATE [--passphrase-fd N] --version V [--base-url URL] [--rollout PCT [--ramp-days D]] "
                    "[--keep N] [--withdraw SERVED] BUNDLE OUTDIR",
                    "stamp V into a copy of BUNDLE (a .app folder), zip and sign it with the private key of the "
                    "bundle's Resources/update.pub, write the package, add this platform's entry to "
                    "(with its size and SHA-256, signed too) "
                    "OUTDIR/orbeno-terminal/latest.json (made when missing; one of V gains this platform, one of an "
                    "older version is replaced by one atomic rename after the package is in place), and read both "
                    "back as a terminal would; the replaced release's packages stay, older ones are removed "
                    "(--keep N keeps N releases before V); a newer version served is replaced only when "
                    "--withdraw names it; URL defaults to the build's update server; --rollout offers it to "
                    "PCT % of the terminals, growing to all over D days with --ramp-days (a rollout of the "
                    "version before does not carry over)",
                    run});

}  // namespace
}  // namespace cmd_release
