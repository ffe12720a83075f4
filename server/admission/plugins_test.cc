/*
 * Exercises the registry and the admission configuration file together. Most tests register a
 * factory whose plugin stores the configuration it was built with, so a test can look into the
 * finished chain and see what reached each plugin. The file tests write real files into a
 * directory of their own, load them with ReadAdmissionConfiguration and build a chain through the
 * registry. Cases in which the process must end run as exit tests.
 */
#include "server/admission/plugins.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "server/admission/chain.h"
#include "server/admission/handler.h"

namespace unicorv::server::admission {
namespace {

namespace fs = std::filesystem;

// A plugin that remembers the configuration it was built with.
class ConfiguredPlugin : public Interface, public Validator {
 public:
  explicit ConfiguredPlugin(std::optional<std::string> c) : config(std::move(c)) {}
  Error Admit(const request::Context&, const Attributes&) override { return {}; }
  bool Handles(Operation op) const override { return op == Operation::kCreate; }
  // Fails until an initializer has set the flag, which makes a skipped or late initialization
  // visible as an error from the registry.
  Error Validate() const override {
    return initialized ? Error() : Error(base::FailedPrecondition("missing initialization"));
  }
  std::optional<std::string> config;
  bool initialized = false;
};

// Changes only ConfiguredPlugin; the cast yields null for other plugin types and they are left
// alone.
struct MarkInitialized : PluginInitializer {
  void Initialize(Interface& p) const override {
    if (auto* c = dynamic_cast<ConfiguredPlugin*>(&p)) c->initialized = true;
  }
};

struct NoInit : PluginInitializer {
  void Initialize(Interface&) const override {}
};

Factory Remembering() {
  return [](const std::optional<std::string>& c) -> base::Result<InterfacePtr> {
    return InterfacePtr(std::make_shared<ConfiguredPlugin>(c));
  };
}

// The reference casts throw std::bad_cast on a wrong type and at() throws on a bad index, so a
// misbuilt chain fails the test instead of being read out of bounds.
const ConfiguredPlugin& At(const InterfacePtr& chain, size_t i) {
  return dynamic_cast<const ConfiguredPlugin&>(*dynamic_cast<const ChainHandler&>(*chain).Plugins().at(i));
}

TEST(PluginsTest, RegisteredInByteOrder) {
  Plugins p;
  EXPECT_TRUE(p.Registered().empty());
  // Registered out of order on purpose: in ASCII "A" is 65, "a" is 97 and "b" is 98, so the
  // upper-case name comes first.
  for (const char* n : {"b", "A", "a"}) p.Register(n, Remembering());
  EXPECT_EQ(p.Registered(), (std::vector<std::string>{"A", "a", "b"}));
  // The exit test runs the statement in a child process, so the fatal duplicate does not end the
  // test run.
  EXPECT_EXIT(p.Register("a", Remembering()), ::testing::ExitedWithCode(255), "");
}

TEST(PluginsTest, ChainFromNames) {
  Plugins p;
  p.Register("First", Remembering());
  p.Register("Second", Remembering());
  // Success with a null plugin, in contrast to "Broken" below, which returns an error.
  p.Register("Absent", [](const std::optional<std::string>&) -> base::Result<InterfacePtr> { return InterfacePtr(); });
  p.Register("Broken", [](const std::optional<std::string>&) -> base::Result<InterfacePtr> {
    return base::InvalidArgument("bad settings");
  });
  auto none = NewConfigProvider(nullptr);
  MarkInitialized init;

  // Four names go in and two plugins come out. "Second" is listed before "First" although it was
  // registered after it, so the call covers list order as well as skipped names.
  auto chain = p.NewFromPlugins({"Second", "", "Absent", "First"}, *none, init);
  ASSERT_TRUE(chain.ok()) << chain.status().ToString();
  const auto& plugins = dynamic_cast<const ChainHandler&>(**chain).Plugins();
  ASSERT_EQ(plugins.size(), 2u);  // the empty name and the absent plugin are left out
  EXPECT_TRUE(At(*chain, 0).initialized);
  EXPECT_FALSE(At(*chain, 0).config);

  // "First" is built without trouble, yet the unknown second name makes the whole call fail.
  EXPECT_EQ(p.NewFromPlugins({"First", "Nope"}, *none, init).status().message(), "Unknown admission plugin: Nope");
  EXPECT_EQ(p.NewFromPlugins({"Broken"}, *none, init).status().message(),
            "Couldn't init admission plugin \"Broken\": bad settings");
  // The plugin's own check runs after the initializers.
  NoInit noinit;
  EXPECT_EQ(p.NewFromPlugins({"First"}, *none, noinit).status().message(), "missing initialization");

  auto empty = p.NewFromPlugins({}, *none, init);
  ASSERT_TRUE(empty.ok());
  // ConfiguredPlugin handles creates, so the false answer shows that the chain really has no
  // members.
  EXPECT_FALSE((*empty)->Handles(Operation::kCreate));
}

// Gives each test a fresh directory and a way to see, plugin by plugin, what a configuration file
// yields.
class ConfigFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep the directories of parallel runs and of different
    // tests apart.
    dir_ = fs::temp_directory_path() / ("admission-config-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string Write(const fs::path& p, const std::string& body) {
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before anything reads it.
    std::ofstream(p) << body;
    return p.string();
  }
  // The configuration each plugin is built with, through the registry.
  std::vector<std::optional<std::string>> Built(const std::vector<std::string>& names, const std::string& path) {
    auto provider = ReadAdmissionConfiguration(names, path);
    EXPECT_TRUE(provider.ok()) << provider.status().ToString();
    Plugins p;
    for (const auto& n : names) p.Register(n, Remembering());
    auto chain = p.NewFromPlugins(names, **provider, MarkInitialized());
    EXPECT_TRUE(chain.ok()) << chain.status().ToString();
    std::vector<std::optional<std::string>> out;
    // Index i matches names[i] only because the remembering factory never returns null; a name
    // left out would shift all later ones.
    for (size_t i = 0; i < names.size(); ++i) out.push_back(At(*chain, i).config);
    return out;
  }
  fs::path dir_;
};

TEST_F(ConfigFileTest, VersionedFileInYAML) {
  Write(dir_ / "limits.yaml", "limits: 1\n");
  Write(dir_ / "abs.yaml", "absolute: true\n");
  Write(dir_ / "quota.yaml", "from: file\n");
  // The relative paths name files in dir_, while the working directory is left alone, so they
  // resolve only against the place of the configuration file. The second LimitRanger entry and the
  // NotConfigured entry point at files that do not exist; the test passes only if neither is
  // opened.
  std::string cfg = Write(dir_ / "admission.yaml", "apiVersion: apiserver.cvz.internal/v1alpha1\n"
                                                   "kind: AdmissionConfiguration\n"
                                                   "plugins:\n"
                                                   "- name: LimitRanger\n"
                                                   "  path: limits.yaml\n"
                                                   "- name: Absolute\n"
                                                   "  path: " + (dir_ / "abs.yaml").string() + "\n"
                                                   "- name: Quota\n"
                                                   "  path: quota.yaml\n"
                                                   "  configuration: {inline: [1, 2]}\n"
                                                   "- name: NullInline\n"
                                                   "  path: ./sub/../quota.yaml\n"
                                                   "  configuration: null\n"
                                                   "- name: LimitRanger\n"
                                                   "  path: never-used.yaml\n"
                                                   "- name: NotConfigured\n"
                                                   "  path: missing-but-unused.yaml\n");
  // "Plain" has no entry in the file, and the file's "NotConfigured" is not among the names asked
  // for, so a mismatch is covered in both directions.
  auto got = Built({"LimitRanger", "Absolute", "Quota", "NullInline", "Plain"}, cfg);
  EXPECT_EQ(got[0], "limits: 1\n");  // relative to the file's directory; the first entry wins
  EXPECT_EQ(got[1], "absolute: true\n");
  ASSERT_TRUE(got[2]);
  EXPECT_NE(got[2]->find("inline"), std::string::npos) << *got[2];  // inline wins over the path, as YAML
  EXPECT_EQ(got[2]->find("from: file"), std::string::npos);
  // The directory "sub" is never created, so "./sub/../quota.yaml" must be shortened to
  // "quota.yaml" before the file is opened.
  EXPECT_EQ(got[3], "from: file\n");  // inline null counts as absent
  EXPECT_FALSE(got[4]);               // no entry: no configuration
}

TEST_F(ConfigFileTest, VersionedFileInJSONRelativeToTheWorkingDirectory) {
  Write(dir_ / "limits.yaml", "limits: 2\n");
  Write(dir_ / "admission.json",
        R"({"apiVersion":"apiserver.cvz.internal/v1alpha1","kind":"AdmissionConfiguration",)"
        R"("plugins":[{"name":"LimitRanger","path":"limits.yaml","configuration":null}]})");
  auto old = fs::current_path();
  // The working directory belongs to the whole process. It is put back before the check below, and
  // before TearDown removes the directory it pointed to.
  fs::current_path(dir_);
  // The configuration file is given by its bare name, so both it and the limits.yaml it mentions
  // must be found from the working directory.
  auto got = Built({"LimitRanger"}, "admission.json");
  fs::current_path(old);
  EXPECT_EQ(got[0], "limits: 2\n");
}

TEST_F(ConfigFileTest, UnversionedFileGoesWholeToTheLegacyReaders) {
  // With no apiVersion or kind the file is not read as a list of plugins. ImagePolicyWebhook gets
  // the full text byte for byte, while LimitRanger gets nothing.
  std::string cfg = Write(dir_ / "legacy.yaml", "imagePolicy:\n  corvConfigFile: x\n");
  auto got = Built({"ImagePolicyWebhook", "LimitRanger"}, cfg);
  EXPECT_EQ(got[0], "imagePolicy:\n  corvConfigFile: x\n");
  EXPECT_FALSE(got[1]);
}

TEST_F(ConfigFileTest, Failures) {
  // An empty path is no error: it gives a provider that has no configuration for the plugin.
  auto none = ReadAdmissionConfiguration({"A"}, "");
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(*(*none)->ConfigFor("A"));

  std::string missing = (dir_ / "missing.yaml").string();
  // Only the start of the message is compared, up to the opening bracket, so the test does not
  // depend on the text that follows it.
  EXPECT_TRUE(ReadAdmissionConfiguration({"A"}, missing)
                  .status()
                  .message()
                  .starts_with("unable to read admission control configuration from \"" + missing + "\" ["));
  // The JSON stops after the first key, so parsing it must fail.
  std::string broken = Write(dir_ / "broken.json", R"({"apiVersion": )");
  EXPECT_FALSE(ReadAdmissionConfiguration({"A"}, broken).ok());

  std::string dangling = Write(dir_ / "dangling.yaml", "apiVersion: apiserver.cvz.internal/v1alpha1\n"
                                                       "kind: AdmissionConfiguration\n"
                                                       "plugins: [{name: A, path: gone.yaml}]\n");
  auto provider = ReadAdmissionConfiguration({"A"}, dangling);
  // The missing gone.yaml goes unnoticed here, because a plugin's file is opened when its
  // configuration is asked for and not when the list is loaded.
  ASSERT_TRUE(provider.ok());
  // Asking for the configuration ends the process with code 255 rather than returning an error,
  // hence the exit test.
  EXPECT_EXIT((void)(*provider)->ConfigFor("A"), ::testing::ExitedWithCode(255), "");
}

}  // namespace
}  // namespace unicorv::server::admission
