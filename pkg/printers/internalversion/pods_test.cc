/*
 * Checks the status, ready count and restarts that PrintPod works out, then the shape of the row
 * and table around them. Small builders make container statuses in one state each, a table of
 * cases applies them to an otherwise empty pod, and Cells reduces the row to the cells under test.
 * The second test also sends pods through a printer with all handlers registered.
 */
#include <gtest/gtest.h>

#include "pkg/printers/internalversion/printers.h"

namespace unicorv::pkg::printers::internalversion {
namespace {

namespace api = ::unicorv::pkg::api;

// Emplaces the state because PrintPod tests whether it is set at all; the terminated and running
// states stay unset.
api::ContainerStatus Waiting(std::string reason, int restarts = 0) {
  api::ContainerStatus s;
  s.State.Waiting.emplace();
  s.State.Waiting->Reason = std::move(reason);
  s.RestartCount = restarts;
  return s;
}
// Code and signal are given apart, because PrintPod prefers a reason, then a nonzero signal, then
// the exit code.
api::ContainerStatus Terminated(int code, int signal, std::string reason, int restarts = 0) {
  api::ContainerStatus s;
  s.State.Terminated.emplace();
  s.State.Terminated->ExitCode = code;
  s.State.Terminated->Signal = signal;
  s.State.Terminated->Reason = std::move(reason);
  s.RestartCount = restarts;
  return s;
}
// A container counts as ready only when it is both running and flagged ready, so passing false
// gives one that runs without being counted.
api::ContainerStatus Running(bool ready, int restarts = 0) {
  api::ContainerStatus s;
  s.State.Running.emplace();
  s.Ready = ready;
  s.RestartCount = restarts;
  return s;
}

struct Want {
  std::string ready, status;
  int64_t restarts;
};

// Narrow options give exactly five cells: name, ready, status, restarts and age. Restarts is
// stored as a number, so it is read with as_int.
Want Cells(const api::Pod& pod) {
  auto [rows, err] = PrintPod(pod, {});
  EXPECT_FALSE(err);
  const auto& c = rows.at(0).Cells;
  EXPECT_EQ(c.size(), 5u);
  return {c[1].value.as_string(), c[2].value.as_string(), c[3].value.as_int()};
}

TEST(PodRowsTest, StatusReadyAndRestarts) {
  struct Case {
    const char* name;
    std::function<void(api::Pod&)> set;
    Want want;
  } cases[] = {
      {"pending", [](api::Pod& p) { p.Status.Phase = "Pending"; p.Spec.Containers.resize(2); }, {"0/2", "Pending", 0}},
      {"empty", [](api::Pod&) {}, {"0/0", "", 0}},
      {"reason wins", [](api::Pod& p) { p.Status.Phase = "Running"; p.Status.Reason = "Evicted"; }, {"0/0", "Evicted", 0}},
      {"init progress",
       [](api::Pod& p) {
         // The spec's two init containers give the 2 in "Init:1/2". Restarts are 1 + 2 = 3 from
         // the init statuses; the regular container's 7 and its ready flag are not looked at.
         p.Spec.InitContainers.resize(2);
         p.Status.InitContainerStatuses = {Terminated(0, 0, "", 1), Running(false, 2)};
         p.Status.ContainerStatuses = {Running(true, 7)};
       },
       {"0/0", "Init:1/2", 3}},
      {"init initializing", [](api::Pod& p) { p.Spec.InitContainers.resize(1); p.Status.InitContainerStatuses = {Waiting("PodInitializing")}; }, {"0/0", "Init:0/1", 0}},
      {"init crash", [](api::Pod& p) { p.Status.InitContainerStatuses = {Waiting("CrashLoopBackOff")}; }, {"0/0", "Init:CrashLoopBackOff", 0}},
      {"init exit", [](api::Pod& p) { p.Status.InitContainerStatuses = {Terminated(1, 0, "")}; }, {"0/0", "Init:ExitCode:1", 0}},
      {"init signal", [](api::Pod& p) { p.Status.InitContainerStatuses = {Terminated(137, 9, "")}; }, {"0/0", "Init:Signal:9", 0}},
      {"init reason", [](api::Pod& p) { p.Status.InitContainerStatuses = {Terminated(1, 0, "Error")}; }, {"0/0", "Init:Error", 0}},
      {"init done",
       [](api::Pod& p) {
         // No init container is pending, so their 4 restarts are dropped and the regular
         // container's 1 is shown. Without a phase or reason the status cell is empty.
         p.Spec.Containers.resize(1);
         p.Status.InitContainerStatuses = {Terminated(0, 0, "", 4)};
         p.Status.ContainerStatuses = {Running(true, 1)};
       },
       {"1/1", "", 1}},
      {"first reason decides",
       [](api::Pod& p) { p.Status.ContainerStatuses = {Waiting("ContainerCreating"), Terminated(1, 0, "Error")}; },
       {"0/0", "ContainerCreating", 0}},
      {"reverse order", [](api::Pod& p) { p.Status.ContainerStatuses = {Terminated(1, 0, "Error"), Waiting("ContainerCreating")}; }, {"0/0", "Error", 0}},
      {"signal", [](api::Pod& p) { p.Status.ContainerStatuses = {Terminated(0, 15, "")}; }, {"0/0", "Signal:15", 0}},
      {"exit code", [](api::Pod& p) { p.Status.ContainerStatuses = {Terminated(2, 0, "")}; }, {"0/0", "ExitCode:2", 0}},
      {"ready count",
       [](api::Pod& p) {
         // The 3 comes from the spec and the 2 from the statuses; the waiting container sets the
         // status text instead of adding to the ready count.
         p.Spec.Containers.resize(3);
         p.Status.ContainerStatuses = {Running(true), Running(true), Waiting("Pulling")};
       },
       {"2/3", "Pulling", 0}},
      {"terminating", [](api::Pod& p) { p.ObjectMeta.DeletionTimestamp.emplace(); p.Status.ContainerStatuses = {Waiting("X")}; }, {"0/0", "Terminating", 0}},
      {"node lost", [](api::Pod& p) { p.ObjectMeta.DeletionTimestamp.emplace(); p.Status.Reason = "NodeLost"; }, {"0/0", "Unknown", 0}},
      {"node lost alive", [](api::Pod& p) { p.Status.Reason = "NodeLost"; }, {"0/0", "NodeLost", 0}},
  };
  for (const Case& c : cases) {
    // A fresh pod for each case, so nothing one case sets carries over to the next.
    api::Pod pod;
    pod.ObjectMeta.Name = "p";
    c.set(pod);
    Want got = Cells(pod);
    EXPECT_EQ(got.ready, c.want.ready) << c.name;
    EXPECT_EQ(got.status, c.want.status) << c.name;
    EXPECT_EQ(got.restarts, c.want.restarts) << c.name;
  }
}

TEST(PodRowsTest, WideCellsConditionsAndTheTable) {
  api::Pod pod;
  pod.ObjectMeta.Name = "p";
  pod.Status.Phase = "Succeeded";
  auto [rows, err] = PrintPod(pod, {.Wide = true});
  ASSERT_EQ(rows[0].Cells.size(), 7u);
  EXPECT_EQ(rows[0].Cells[4].value.as_string(), "<unknown>");
  EXPECT_EQ(rows[0].Cells[5].value.as_string(), "<none>");
  EXPECT_EQ(rows[0].Cells[6].value.as_string(), "<none>");
  ASSERT_EQ(rows[0].Conditions.size(), 1u);
  EXPECT_EQ(rows[0].Conditions[0].Reason, "Succeeded");
  // Phases are compared with their exact case: "failed" is not "Failed", so the row gets no
  // condition.
  pod.Status.Phase = "failed";
  EXPECT_TRUE(PrintPod(pod, {}).first[0].Conditions.empty());

  HumanReadablePrinter p;
  p.With({AddHandlers});
  api::PodList list;
  list.Items = {pod, pod};
  auto [t, terr] = p.PrintTable(runtime::Object::From(list), {.Wide = true});
  ASSERT_FALSE(terr);
  EXPECT_EQ(t.ColumnDefinitions.size(), 7u);
  EXPECT_EQ(t.ColumnDefinitions[0].Name, "Name");
  EXPECT_EQ(t.ColumnDefinitions[3].Type, "integer");
  EXPECT_EQ(t.Rows.size(), 2u);
  // Without Wide the two Priority 1 columns leave the header, which keeps it in step with the five
  // cells of a narrow row.
  auto [narrow, nerr] = p.PrintTable(runtime::Object::From(pod), {});
  EXPECT_EQ(narrow.ColumnDefinitions.size(), 5u);
  EXPECT_TRUE(p.PrintTable(runtime::Object::From(api::PodList{}), {}).first.Rows.empty());
}

}  // namespace
}  // namespace unicorv::pkg::printers::internalversion
