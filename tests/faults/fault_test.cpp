// The fault harness as tests: the regression cases of regression_seeds.txt,
// the fault sweep over the smaller scenarios, the checker's own test, and
// the soak that `make soak` runs (disabled in the normal run).
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <map>
#include <random>
#include <sstream>
#include <thread>

#include "backup_safe.h"
#include "invariants.h"
#include "platform/test_support.h"
#include "random_run.h"
#include "regression_cases.h"
#include "scenarios.h"
#include "world.h"

namespace korvel::faults {
namespace {

uint64_t env_number(const char* name, uint64_t fallback) {
  const char* text = std::getenv(name);
  return text && *text ? std::strtoull(text, nullptr, 10) : fallback;
}

// Whether the soak's sweep list (KORVEL_SOAK_SWEEP) takes `scenario` with
// `kind`: "1" takes everything, else a comma-separated list of SCENARIO,
// SCENARIO:KIND or SCENARIO:KIND:N (that one position; `positions` gets N).
bool sweep_chosen(const std::string& list, const std::string& scenario, FaultKind kind,
                  std::vector<uint64_t>* positions) {
  if (list == "1") return true;
  std::istringstream items(list);
  bool chosen = false;
  const std::string prefix = scenario + ":" + fault_kind_name(kind);
  for (std::string item; std::getline(items, item, ',');) {
    if (item == scenario || item == prefix) return true;
    if (item.starts_with(prefix + ":")) {
      positions->push_back(std::strtoull(item.c_str() + prefix.size() + 1, nullptr, 10));
      chosen = true;
    }
  }
  return chosen;
}

const FaultKind kAllKinds[] = {FaultKind::Fail, FaultKind::Drop, FaultKind::Kill, FaultKind::Commit, FaultKind::Hang};

// How many positions a sweep of `kind` has.
uint64_t total_of(const Counts& counts, FaultKind kind) {
  switch (kind) {
    case FaultKind::Kill: return counts.file_ops;
    case FaultKind::Commit: return counts.commits;
    default: return counts.requests;
  }
}

int64_t seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count();
}

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& line : lines) out += line + "\n";
  return out;
}

// ---- The checker itself: a version lost behind the device's back and a
// stray temporary file are both reported.

TEST(FaultChecker, ReportsALostVersionADifferenceAndALeftover) {
  World world;
  Ledger ledger;
  const std::string text = ledger.make("local a.txt", 100, 1);
  platform::testing::write_file(world.at("a.txt"), text);
  ledger.wrote(text, "local a.txt");
  world.start_device();
  auto done = converge(world);
  ASSERT_TRUE(done.converged) << done.status.dump();
  EXPECT_EQ(joined(check_world(world, ledger, done.status)), "");

  world.stop_device();
  platform::testing::write_file(world.at("a.txt"), "overwritten behind everyone's back");
  std::filesystem::create_directories(world.at(".korvel/tmp"));
  platform::testing::write_file(world.at(".korvel/tmp/7-7.part"), "half");
  const std::string found = joined(check_world(world, ledger, done.status));
  EXPECT_NE(found.find("lost on the computer: local a.txt"), std::string::npos) << found;
  EXPECT_NE(found.find("differs: a.txt"), std::string::npos) << found;
  EXPECT_NE(found.find("left behind: .korvel/tmp/7-7.part"), std::string::npos) << found;
}

// A device killed from another thread (a kill while an answer is held back)
// has closed its socket before its process ends. Taken for running in that
// moment, it made a settle loop spend every cycle on a device that never
// answered. Right after such a kill it is gone, and the next start answers.
TEST(FaultWorld, ADeviceKilledFromAnotherThreadIsGoneAtTheNextLook) {
  World world;
  world.start_device();
  ASSERT_TRUE(world.call("state").ok());
  std::thread([&world] { world.kill_device_now(); }).join();
  EXPECT_FALSE(world.device_running());
  EXPECT_TRUE(world.device_died());
  auto done = converge(world);
  EXPECT_TRUE(done.converged) << done.status.dump();
}

// In the company's folders: a file kept on the computer in a read-only
// folder need not reach the drive, while a company file changed behind the
// device's back is reported like one of the user's own.
TEST(FaultChecker, CoversTheCompanyFoldersAndTheirReadOnlyOnes) {
  World world;
  Ledger ledger;
  CompanyAccessSpec access;
  access.readonly_folders.insert("Архив");
  world.set_up_company(access);
  auto company = world.company_server_tree();
  ASSERT_TRUE(company.ok() && company->count("Отдел")) << (company.ok() ? "" : company.error());
  const std::string theirs = ledger.make("colleague Отдел/план.txt", 80, 2);
  platform::testing::write_file(world.dir() / "upload", theirs);
  api::UploadRequest request;
  request.parent_id = company->at("Отдел").node_id;
  request.name = "план.txt";
  request.local_file = world.dir() / "upload";
  request.sha256 = digest_of(theirs);
  request.if_absent = true;
  auto uploaded = world.colleague().upload(request);
  ASSERT_TRUE(uploaded.ok()) << uploaded.error().display_text();
  ledger.wrote(theirs, "colleague Отдел/план.txt");
  for (const std::string rel : {"Отдел/новый.txt", "Архив/местный.txt"}) {
    const std::string text = ledger.make("company local " + rel, 90, rel.size());
    std::filesystem::create_directories((world.company_root() / rel).parent_path());
    platform::testing::write_file(world.company_root() / rel, text);
    ledger.wrote(text, "company local " + rel);
  }
  world.start_device();
  auto done = converge(world);
  ASSERT_TRUE(done.converged) << done.status.dump();
  EXPECT_EQ(joined(check_world(world, ledger, done.status)), "");
  EXPECT_EQ(world.company_entries().count("Архив/местный.txt"), 0u);

  world.stop_device();
  platform::testing::write_file(world.company_root() / "Отдел/план.txt", "overwritten behind everyone's back");
  const std::string found = joined(check_world(world, ledger, done.status));
  EXPECT_NE(found.find("lost on the computer: colleague Отдел/план.txt"), std::string::npos) << found;
  EXPECT_NE(found.find("differs: Файлы компании/Отдел/план.txt"), std::string::npos) << found;
  EXPECT_EQ(found.find("местный"), std::string::npos) << found;
}

// The backup's and the Safe's checks: a source file whose copy on the drive
// is behind, a name that is not UTF-8 neither copied nor reported, and a
// Safe file that does not decrypt whole are each reported.
TEST(FaultChecker, ReportsABackupCopyBehindAndASafeFileThatIsNotWhole) {
  World world;
  Ledger ledger;
  find_scenario("backup")->prepare(world, ledger);
  world.start_device();
  auto end = run_backup(world);
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ(joined(check_backup(world, *end)), "");
  world.stop_device();
  platform::testing::write_file(world.backup_source() / "план.txt", "changed after the run");
  platform::testing::write_file(world.backup_source() / "\xcf\xeb\xe0\xed.txt", "never backed up");
  std::string found = joined(check_backup(world, *end));
  EXPECT_NE(found.find("backup: another content on the drive: план.txt"), std::string::npos) << found;
  EXPECT_NE(found.find("neither kept on the drive nor reported: %CF%EB%E0%ED.txt"), std::string::npos) << found;

  const Scenario* safe = find_scenario("safe");
  safe->prepare(world, ledger);
  EXPECT_EQ(joined(safe->check(world, ledger)), "");
  auto tree = world.server_tree();
  ASSERT_TRUE(tree.ok()) << tree.error();
  auto stored = std::find_if(tree->begin(), tree->end(), [](const auto& item) {
    return item.first.starts_with("Сейф/") && !item.second.folder;
  });
  ASSERT_NE(stored, tree->end());
  const std::string garbage = "not what the Safe stores";
  platform::testing::write_file(world.dir() / "upload", garbage);
  api::UploadRequest request;
  request.parent_id = world.safe_root();
  request.name = stored->first.substr(stored->first.find('/') + 1);
  request.local_file = world.dir() / "upload";
  request.sha256 = digest_of(garbage);
  request.base_version = stored->second.version;
  auto uploaded = world.other().upload(request);
  ASSERT_TRUE(uploaded.ok()) << uploaded.error().display_text();
  found = joined(safe->check(world, ledger));
  EXPECT_NE(found.find("the Safe's отчёт.pdf: does not decrypt whole"), std::string::npos) << found;
}

// ---- Regression cases.

class FaultRegression : public ::testing::TestWithParam<std::string> {};

TEST_P(FaultRegression, HoldsEveryInvariant) {
  std::istringstream words(GetParam());
  std::string what;
  words >> what;
  if (what == "seed") {
    uint64_t seed = 0;
    words >> seed;
    auto report = run_seed(seed);
    EXPECT_TRUE(report.problems.empty()) << report.text();
    return;
  }
  ASSERT_EQ(what, "sweep") << GetParam();
  std::string name, kind_text;
  uint64_t n = 0;
  words >> name >> kind_text >> n;
  const Scenario* scenario = find_scenario(name);
  FaultKind kind;
  ASSERT_TRUE(scenario && parse_fault_kind(kind_text, &kind) && n > 0) << GetParam();
  EXPECT_EQ(joined(run_with_fault(*scenario, kind, n)), "");
}

std::string case_name(const ::testing::TestParamInfo<std::string>& info) {
  std::string name;
  for (char c : info.param) name.push_back(std::isalnum(static_cast<unsigned char>(c)) ? c : '_');
  return name;
}

GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(FaultRegression);
INSTANTIATE_TEST_SUITE_P(Cases, FaultRegression, ::testing::ValuesIn(kRegressionCases), case_name);

// ---- The sweep over the smaller scenarios. KORVEL_FAULT_SWEEP_LIMIT sets
// how many positions of each kind run (0: every one).

struct SweepCase {
  const char* scenario;
  FaultKind kind;
};

class FaultSweep : public ::testing::TestWithParam<SweepCase> {};

TEST_P(FaultSweep, ConvergesWithNothingLost) {
  const Scenario* scenario = find_scenario(GetParam().scenario);
  ASSERT_NE(scenario, nullptr);
  Counts counts = count_scenario(*scenario);
  ASSERT_EQ(joined(counts.problems), "");
  const uint64_t total = total_of(counts, GetParam().kind);
  ASSERT_GT(total, 0u) << "the scenario has no position for " << fault_kind_name(GetParam().kind);
  uint64_t limit = env_number("KORVEL_FAULT_SWEEP_LIMIT", 3);
  if (limit == 0) limit = total;
  const auto positions = sweep_positions(total, limit);
  std::cout << scenario->name << " " << fault_kind_name(GetParam().kind) << ": " << total << " positions, running "
            << positions.size() << "\n";
  for (uint64_t n : positions) EXPECT_EQ(joined(run_with_fault(*scenario, GetParam().kind, n)), "");
}

std::string sweep_name(const ::testing::TestParamInfo<SweepCase>& info) {
  return std::string(info.param.scenario) + "_" + fault_kind_name(info.param.kind);
}

INSTANTIATE_TEST_SUITE_P(Small, FaultSweep,
                         ::testing::Values(SweepCase{"upload_first", FaultKind::Fail},
                                           SweepCase{"download_first", FaultKind::Kill},
                                           SweepCase{"conflict", FaultKind::Drop},
                                           SweepCase{"conflict", FaultKind::Kill},
                                           SweepCase{"move", FaultKind::Kill},
                                           SweepCase{"conflict", FaultKind::Commit},
                                           SweepCase{"conflict_settle", FaultKind::Kill},
                                           SweepCase{"conflict_settle", FaultKind::Commit},
                                           SweepCase{"left_out", FaultKind::Kill},
                                           SweepCase{"left_out", FaultKind::Commit},
                                           SweepCase{"confirmed_delete", FaultKind::Drop},
                                           SweepCase{"backup", FaultKind::Fail},
                                           SweepCase{"backup", FaultKind::Commit},
                                           SweepCase{"backup", FaultKind::Hang},
                                           SweepCase{"safe", FaultKind::Hang},
                                           SweepCase{"safe_rewrite", FaultKind::Drop}),
                         sweep_name);

// ---- The soak: fresh seeds until KORVEL_SOAK_SECONDS are up, then every
// position (or KORVEL_FAULT_SWEEP_LIMIT of them) of the sweeps
// KORVEL_SOAK_SWEEP chooses. Run by `make soak`; every failing seed is
// printed.

TEST(DISABLED_FaultSoak, FreshSeedsUntilTimeIsUp) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(env_number("KORVEL_SOAK_SECONDS", 300));
  std::random_device entropy;
  std::vector<uint64_t> failing;
  int runs = 0;
  std::vector<uint64_t> seeds = seeds_from_env("KORVEL_SOAK_SEEDS");
  while (std::chrono::steady_clock::now() < end || !seeds.empty()) {
    uint64_t seed = 0;
    if (!seeds.empty()) {
      seed = seeds.front();
      seeds.erase(seeds.begin());
    } else {
      seed = (static_cast<uint64_t>(entropy()) << 32 | entropy()) % 1000000000;
    }
    const auto started = std::chrono::steady_clock::now();
    auto report = run_seed(seed);
    ++runs;
    std::cout << "seed " << seed << (report.problems.empty() ? " ok" : " FAILED") << " (" << seconds_since(started)
              << " s)" << std::endl;
    if (!report.problems.empty()) failing.push_back(seed);
    if (!report.problems.empty() || std::getenv("KORVEL_FAULT_VERBOSE")) std::cout << report.text() << std::endl;
  }
  if (const char* sweep = std::getenv("KORVEL_SOAK_SWEEP")) {
    for (const auto& scenario : scenarios()) {
      std::vector<FaultKind> kinds;
      std::map<FaultKind, std::vector<uint64_t>> chosen_positions;
      for (FaultKind kind : kAllKinds)
        if (sweep_chosen(sweep, scenario.name, kind, &chosen_positions[kind])) kinds.push_back(kind);
      if (kinds.empty()) continue;
      Counts counts = count_scenario(scenario);
      std::cout << scenario.name << ": " << counts.requests << " requests, " << counts.file_ops
                << " file operations, " << counts.commits << " commits" << std::endl;
      EXPECT_EQ(joined(counts.problems), "");
      for (FaultKind kind : kinds) {
        const uint64_t total = total_of(counts, kind);
        const uint64_t limit = env_number("KORVEL_FAULT_SWEEP_LIMIT", 0);
        std::vector<uint64_t> positions = chosen_positions[kind];
        if (positions.empty()) positions = sweep_positions(total, limit == 0 ? total : limit);
        for (uint64_t n : positions) {
          const auto started = std::chrono::steady_clock::now();
          auto problems = run_with_fault(scenario, kind, n);
          std::cout << "sweep " << scenario.name << " " << fault_kind_name(kind) << " " << n
                    << (problems.empty() ? " ok" : " FAILED") << " (" << seconds_since(started) << " s)" << std::endl;
          EXPECT_EQ(joined(problems), "");
        }
      }
    }
  }
  std::cout << runs << " seeds, " << failing.size() << " failing:";
  for (uint64_t seed : failing) std::cout << " " << seed;
  std::cout << std::endl;
  EXPECT_TRUE(failing.empty());
}

}  // namespace
}  // namespace korvel::faults
