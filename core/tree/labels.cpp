// Folder labels from one fixed rule table: folder names of well-known
// tools (some needing a marker file), the cache tag file, and a list of
// well-known large folders compared by canonical path. Whatever the disk
// must tell is asked through LabelDisk, in rule order, and only when the
// folder's name already matched: most folders cost the disk nothing but
// the tag question.
#include "core/tree/labels.h"

#include <vector>

#include "core/sys/text.h"

namespace tallmap {
namespace {

// First match wins, so order matters ("target" beside Cargo.toml is cargo
// even when a pom.xml sits there too).
// clang-format off: one row per rule reads better than the formatter's reflow.
constexpr NameRule NAME_RULES[] = {
    {"node_modules", Cond::None, {},
     "cache: npm",
     "npm install rebuilds it"},
    {"bower_components", Cond::None, {},
     "cache: bower",
     "bower install rebuilds it"},
    {".next", Cond::None, {},
     "cache: next.js",
     "Next.js build output: next build rebuilds it"},
    {".nuxt", Cond::None, {},
     "cache: nuxt",
     "Nuxt build output: nuxt build rebuilds it"},
    {".svelte-kit", Cond::None, {},
     "cache: sveltekit",
     "SvelteKit build output: rebuilt on the next build"},
    {".turbo", Cond::None, {},
     "cache: turborepo",
     "Turborepo cache: rebuilt on the next build"},
    {".parcel-cache", Cond::None, {},
     "cache: parcel",
     "Parcel cache: rebuilt on the next build"},
    {".angular", Cond::None, {},
     "cache: angular",
     "Angular CLI cache: rebuilt on the next build"},
    {".docusaurus", Cond::None, {},
     "cache: docusaurus",
     "Docusaurus build cache: rebuilt on the next build"},
    {".expo", Cond::None, {},
     "cache: expo",
     "Expo cache: rebuilt on the next start"},
    {"target", Cond::Beside, {"Cargo.toml"},
     "cache: cargo",
     "Rust build output: cargo build rebuilds it"},
    {"target", Cond::Beside, {"pom.xml"},
     "cache: maven",
     "Maven build output: mvn package rebuilds it"},
    {".gradle", Cond::None, {},
     "cache: gradle",
     "Gradle caches: rebuilt on the next build"},
    {"build", Cond::Beside, {"build.gradle", "build.gradle.kts"},
     "cache: gradle",
     "Gradle build output: rebuilt on the next build"},
    {"__pycache__", Cond::None, {},
     "cache: python",
     "Python bytecode: rebuilt on import"},
    {".pytest_cache", Cond::None, {},
     "cache: pytest",
     "pytest cache: rebuilt on the next run"},
    {".mypy_cache", Cond::None, {},
     "cache: mypy",
     "mypy cache: rebuilt on the next run"},
    {".ruff_cache", Cond::None, {},
     "cache: ruff",
     "ruff cache: rebuilt on the next run"},
    {".tox", Cond::None, {},
     "cache: tox",
     "tox environments: rebuilt on the next run"},
    {".nox", Cond::None, {},
     "cache: nox",
     "nox environments: rebuilt on the next run"},
    {".ipynb_checkpoints", Cond::None, {},
     "cache: jupyter",
     "Jupyter autosaves of notebooks you have saved since"},
    {".venv", Cond::Inside, {"pyvenv.cfg"},
     "cache: venv",
     "a Python virtualenv: recreate it from the project's requirements"},
    {"venv", Cond::Inside, {"pyvenv.cfg"},
     "cache: venv",
     "a Python virtualenv: recreate it from the project's requirements"},
    {"DerivedData", Cond::None, {},
     "cache: xcode",
     "Xcode build output: rebuilt on the next build"},
    {"Pods", Cond::Beside, {"Podfile"},
     "cache: cocoapods",
     "CocoaPods dependencies: pod install restores them"},
    {".build", Cond::Beside, {"Package.swift"},
     "cache: swiftpm",
     "Swift package build output: swift build rebuilds it"},
    {".dart_tool", Cond::None, {},
     "cache: dart",
     "Dart tool cache: rebuilt by dart pub get"},
    {"_build", Cond::Beside, {"mix.exs"},
     "cache: elixir",
     "Elixir build output: mix compile rebuilds it"},
    {"deps", Cond::Beside, {"mix.exs"},
     "cache: elixir",
     "Elixir dependencies: mix deps.get restores them"},
    {".stack-work", Cond::None, {},
     "cache: stack",
     "Haskell Stack build output: stack build rebuilds it"},
    {"dist-newstyle", Cond::None, {},
     "cache: cabal",
     "Cabal build output: cabal build rebuilds it"},
    {".terraform", Cond::None, {},
     "cache: terraform",
     "Terraform providers and modules: terraform init restores them"},
    {".zig-cache", Cond::None, {},
     "cache: zig",
     "Zig build cache: rebuilt on the next build"},
    {".cache", Cond::None, {},
     "cache",
     "caches of command-line tools: rebuilt on demand"},
    {"Caches", Cond::ParentLibrary, {},
     "cache",
     "app caches: apps rebuild them, though some start slower once"},
};
// clang-format on

// clang-format off
constexpr PathRule PATH_RULES[] = {
    {"~/.Trash", "trash",
     "the Trash: empty it in Finder"},
    {"~/Downloads", "downloads",
     "downloaded files, often old installers and archives"},
    {"~/Library/Developer/Xcode/Archives", "xcode archives",
     "app archives: delete old ones in Xcode, Window > Organizer"},
    {"~/Library/Developer/Xcode/iOS DeviceSupport", "xcode device support",
     "debug symbols per iOS version: downloaded again when a device connects"},
    {"~/Library/Developer/CoreSimulator", "simulators",
     "iOS simulators and their data: xcrun simctl delete unavailable removes old ones"},
    {"~/Library/Application Support/MobileSync/Backup", "device backups",
     "iPhone and iPad backups: manage them in Finder, under the device"},
    {"~/Library/Containers/com.docker.docker", "docker",
     "Docker Desktop's disk image: docker system prune frees space in it"},
    {"~/Library/Mail", "mail",
     "Mail's copy of your messages and attachments"},
    {"~/Library/Messages", "messages",
     "Messages history and attachments: Settings > Messages can keep less"},
    {"~/Pictures/Photos Library.photoslibrary", "photos",
     "the Photos library: manage it in Photos, never in Finder"},
    {"~/Library/Android/sdk", "android sdk",
     "Android SDK and emulator images: manage them in Android Studio"},
    {"~/.rustup/toolchains", "rust toolchains",
     "Rust toolchains: rustup toolchain uninstall removes old ones"},
    {"~/.cargo/registry", "cargo registry",
     "downloaded crates: cargo downloads them again when needed"},
    {"~/.npm", "npm cache",
     "npm's download cache: npm cache clean --force empties it"},
    {"~/go/pkg/mod", "go modules",
     "the Go module cache: go clean -modcache empties it"},
    {"~/.ollama/models", "ollama models",
     "Ollama model weights: ollama rm removes one"},
    {"/private/var/vm", "swap",
     "swap and the sleep image: managed by macOS"},
    {"/private/var/folders", "temporary",
     "per-user temporary files and caches: macOS cleans them up"},
};
// clang-format on

constexpr std::string_view TAG_TEXT = "cache";
// Used only when no name rule matched and the disk reported the tag.
constexpr std::string_view TAG_WHY =
    "the tool that made it marked it a cache (CACHEDIR.TAG): rebuilt on demand";

// Path components, leaving out empty ones and ".".
std::vector<std::string_view> components(std::string_view path) {
  // Worked example: "/a//./b/" gives {"a", "b"}; the slashes and the empty pieces vanish.
  std::vector<std::string_view> out = split_nonempty(path, '/');
  // Only "." is dropped. ".." stays, so callers can refuse a path that ends in it.
  std::erase(out, std::string_view("."));
  return out;
}

// The last ordinary component: nothing for "/", "." or a path ending in "..".
std::optional<std::string_view> last_component(std::string_view path) {
  std::vector<std::string_view> parts = components(path);
  // "/" and "." give no components. A path ending in ".." also gives nothing, since that component
  // names no folder by its own text.
  if (parts.empty() || parts.back() == "..") return std::nullopt;
  return parts.back();
}

// The folder holding `path`; "" (the working folder) for a single relative
// component, nothing when there is no ordinary last component to drop.
std::optional<std::string> parent_of(std::string_view path) {
  // Uses the same refusals as last_component, so root_parent and the root's inputs agree on when a
  // parent exists.
  std::vector<std::string_view> parts = components(path);
  if (parts.empty() || parts.back() == "..") return std::nullopt;
  // A leading slash keeps an absolute path absolute; a relative path stays relative.
  std::string out = path.starts_with('/') ? "/" : "";
  // Joins every component but the last with single slashes. Worked examples: "/Users/me//proj/"
  // gives "/Users/me", "proj" gives "", and "/proj" gives "/".
  for (size_t i = 0; i + 1 < parts.size(); i++) {
    if (i > 0) out.push_back('/');
    out.append(parts[i]);
  }
  return out;
}

// What the name rules look at for one folder.
struct Inputs {
  std::string_view name;                        // the folder's name (the root's last component)
  std::optional<std::string> parent_path;       // the root's parent as passed, for the root
  // For the root this is false when its path had no parent to drop. For every other folder it is
  // always true.
  bool has_parent = false;                      // there is a parent folder to look in
  std::optional<std::string_view> parent_name;  // the parent's last component
};

// Record 0's name is the whole root path as passed, so the root's name and parent are parsed from
// that path. Any other folder reads its own name and its parent's record.
Inputs inputs_of(const Tree& tree, FolderId id) {
  Inputs in;
  if (id == 0) {
    std::string_view root = tree.name_bytes(tree.folder(0).name);
    // A root path with no ordinary last component, such as "/" or "a/..", keeps the whole path as
    // its name, which equals none of the table's names.
    in.name = last_component(root).value_or(root);
    // Worked example: root "/Users/me/proj/target" gives parent path "/Users/me/proj" and parent
    // name "proj".
    in.parent_path = parent_of(root);
    in.has_parent = in.parent_path.has_value();
    if (in.parent_path) in.parent_name = last_component(*in.parent_path);
  } else {
    in.name = tree.name_bytes(tree.folder(id).name);
    in.has_parent = true;
    FolderId parent = tree.folder(id).parent;
    std::string_view parent_name = tree.name_bytes(tree.folder(parent).name);
    // A child of the root takes the last component of the root path, because record 0 holds a
    // whole path. Deeper parents' names are single components already.
    in.parent_name = parent == 0 ? last_component(parent_name) : parent_name;
  }
  return in;
}

bool name_rule_holds(const NameRule& rule, const Inputs& in, const Tree& tree, FolderId id,
                     LabelDisk& disk) {
  // The exact name is checked first, so the disk is asked about markers only for folders whose
  // name already fits.
  if (in.name != rule.name) return false;
  switch (rule.cond) {
    case Cond::None: return true;
    case Cond::Beside: {
      // A root with no parent path fails a Beside rule without asking the disk.
      if (!in.has_parent) return false;
      // The root has no parent record, so its markers are looked for above_root, in the folder
      // holding the root path as passed.
      MarkerPlace beside = id == 0 ? MarkerPlace{.folder = 0, .above_root = true}
                                   : MarkerPlace{.folder = tree.folder(id).parent};
      return disk.has_marker(tree, beside, rule.markers);
    }
    // The folder itself always exists, so an Inside rule needs no parent check, not even for the
    // root.
    case Cond::Inside: return disk.has_marker(tree, MarkerPlace{.folder = id}, rule.markers);
    // For a root without a parent, parent_name is empty, so the comparison is false.
    case Cond::ParentLibrary: return in.parent_name == std::string_view("Library");
  }
  return false;
}

bool path_rule_holds(const PathRule& rule, std::string_view canonical,
                     const std::optional<std::string>& home_dir) {
  // A rule without "~" must equal the canonical path exactly.
  if (!rule.path.starts_with('~')) return canonical == rule.path;
  // Without a home no "~" rule can hold, though absolute rules still can.
  if (!home_dir) return false;
  std::string_view home = *home_dir;
  std::string_view rest = rule.path.substr(1);
  // A home of "/" already ends in the separator the rule starts with.
  if (home.ends_with('/') && rest.starts_with('/')) rest.remove_prefix(1);
  // Together the size, prefix and suffix checks match exactly home followed by rest, without
  // building the string. Worked example: home "/Users/me" and "~/Downloads" match
  // "/Users/me/Downloads" (19 = 9 + 10), but not "/Users/me/Downloads/x", so folders below get no
  // label from the rule.
  return canonical.size() == home.size() + rest.size() && canonical.starts_with(home) &&
         canonical.ends_with(rest);
}

}  // namespace

// These are spans over static tables, and each Label's text views point into them.
std::span<const NameRule> name_rules() { return NAME_RULES; }
std::span<const PathRule> path_rules() { return PATH_RULES; }

// Parses the root path the same way as the root's inputs, so it gives exactly that parent path.
std::optional<std::string> root_parent(const Tree& tree) {
  return parent_of(tree.name_bytes(tree.folder(0).name));
}

std::optional<Label> label(const Tree& tree, FolderId id, LabelDisk& disk) {
  // The id and GONE checks come before anything else, so a gone record costs no disk question.
  if (id >= tree.folder_count() || (tree.folder(id).flags & GONE)) {
    return std::nullopt;
  }
  Inputs in = inputs_of(tree, id);
  // Name rules come first, then the tag, then path rules, and the first match returns. So a
  // ".cache" folder carrying the tag gets the name rule's label, and the tag is never asked for.
  for (const NameRule& rule : NAME_RULES) {
    if (name_rule_holds(rule, in, tree, id, disk))
      return Label{.tier = Tier::Cache, .text = rule.text, .why = rule.why};
  }
  // Every living folder that no name rule claimed is asked this one question.
  if (disk.has_cache_tag(tree, id))
    return Label{.tier = Tier::Cache, .text = TAG_TEXT, .why = TAG_WHY};

  const std::string& root = tree.root().canonical;
  // An empty canonical root means it could not be resolved. Path rules are skipped, and the home
  // is never asked for.
  if (root.empty()) return std::nullopt;
  const std::optional<std::string>& home = disk.home(tree);
  // The root uses its canonical path directly. Any other folder joins the canonical root with its
  // relative path bytes.
  std::string canon = id == 0 ? root : join_path(root, tree.relative_path_bytes(id));
  for (const PathRule& rule : PATH_RULES) {
    if (path_rule_holds(rule, canon, home)) {
      return Label{.tier = Tier::Known, .text = rule.text, .why = rule.why};
    }
  }
  // Reached when no name rule, no tag and no path rule held.
  return std::nullopt;
}

}  // namespace tallmap
