// Test abilities: append their life-cycle calls to the file named by
// ABILITY_EVENTS, one line each: "init <name> <ns>", "start <name>",
// "stop <name>", "destroy <name>". An entry with "fail: true" refuses init.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "quor/ability_manager/ability_base.h"
#include "quor/class_loader/register_macro.h"

namespace abilitytest {

void record(const std::string& line) {
  const char* path = std::getenv("ABILITY_EVENTS");
  if (!path) return;
  FILE* f = std::fopen(path, "a");
  if (!f) return;
  std::fprintf(f, "%s\n", line.c_str());
  std::fclose(f);
}

class Recorder : public quor::ability_interface::AbilityBase {
 public:
  ~Recorder() override { record("destroy " + name_); }
  bool init(const std::string& name, const std::string& ns, const YAML::Node& config) override {
    name_ = name;
    record("init " + name + " '" + ns + "'");
    return !(config["fail"] && config["fail"].as<bool>());
  }
  void start() override { record("start " + name_); }
  void stop() override { record("stop " + name_); }

 private:
  std::string name_;
};

}  // namespace abilitytest

QUOR_CLASS_LOADER_REGISTER_CLASS(abilitytest::Recorder, quor::ability_interface::AbilityBase)
