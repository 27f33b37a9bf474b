// The engine as the behaviour application uses it: node types registered
// with constructor arguments, trees from XML, scripts on the blackboard and
// ticking until the tree stops running.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>

#include "platform/behaviortree/behaviortree.h"

namespace {

using BT::NodeStatus;

// Counts ticks; answers RUNNING `running` times, then `result`.
class Counting : public BT::StatefulActionNode {
 public:
  Counting(const std::string& name, const BT::NodeConfig& config, int running, NodeStatus result,
           std::vector<std::chrono::steady_clock::time_point>* ticks)
      : StatefulActionNode(name, config), running_(running), result_(result), ticks_(ticks) {}
  static BT::PortsList providedPorts() { return {BT::OutputPort<std::string>("text")}; }
  NodeStatus onStart() override { return step(); }
  NodeStatus onRunning() override { return step(); }
  void onHalted() override {}

 private:
  NodeStatus step() {
    ticks_->push_back(std::chrono::steady_clock::now());
    if (left_ < 0) left_ = running_;
    if (left_ > 0) {
      --left_;
      return NodeStatus::RUNNING;
    }
    left_ = -1;
    return result_;
  }
  int running_;
  NodeStatus result_;
  std::vector<std::chrono::steady_clock::time_point>* ticks_;
  int left_ = -1;
};

// A synchronous node with a fixed argument that records it on the board.
class Marker : public BT::SyncActionNode {
 public:
  Marker(const std::string& name, const BT::NodeConfig& config, std::string word)
      : SyncActionNode(name, config), word_(std::move(word)) {}
  static BT::PortsList providedPorts() { return {BT::OutputPort<std::string>("text")}; }
  NodeStatus tick() override {
    std::string trail;
    config().blackboard->get("trail", trail);
    config().blackboard->set("trail", trail + word_ + ";");
    return NodeStatus::SUCCESS;
  }

 private:
  std::string word_;
};

std::string tree(const std::string& body) {
  return "<root BTCPP_format=\"4\" main_tree_to_execute=\"MainTree\"><BehaviorTree ID=\"MainTree\">" + body +
         "</BehaviorTree></root>";
}

class BehaviorTreeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    factory_.registerNodeType<Marker>("MARK_A", std::string("a"));
    factory_.registerNodeType<Marker>("MARK_B", std::string("b"));
  }
  BT::Tree make(const std::string& body) {
    factory_.registerBehaviorTreeFromText(tree(body));
    return factory_.createTree("MainTree", bb_);
  }
  BT::BehaviorTreeFactory factory_;
  BT::Blackboard::Ptr bb_ = BT::Blackboard::create();
};

TEST_F(BehaviorTreeTest, StateMachineStepPicksTheMatchingBranch) {
  bb_->set("RobotEvent", std::string("EV_STAND"));
  bb_->set("RobotState", std::string("ST_PREPARED"));
  bb_->set("RobotPrevState", std::string(""));
  BT::Tree t = make(R"X(
    <Fallback>
      <Sequence name="stand">
        <ScriptCondition code="RobotEvent == 'EV_STAND' &amp;&amp; (RobotState == 'ST_PREPARED' || RobotState == 'ST_SEATED')"/>
        <MARK_A text="{unused}"/>
        <Script code="RobotPrevState := RobotState; RobotState := 'ST_STANDING'"/>
      </Sequence>
      <Sequence name="other">
        <MARK_B/>
      </Sequence>
    </Fallback>)X");
  EXPECT_EQ(t.tickWhileRunning(), NodeStatus::SUCCESS);
  EXPECT_EQ(bb_->get<std::string>("trail"), "a;");
  EXPECT_EQ(bb_->get<std::string>("RobotState"), "ST_STANDING");
  EXPECT_EQ(bb_->get<std::string>("RobotPrevState"), "ST_PREPARED");
  // Same tree, another event: the second branch.
  bb_->set("RobotEvent", std::string("EV_SIT"));
  EXPECT_EQ(t.tickWhileRunning(), NodeStatus::SUCCESS);
  EXPECT_EQ(bb_->get<std::string>("trail"), "a;b;");
}

TEST_F(BehaviorTreeTest, RunningNodeIsTickedUntilItEnds) {
  std::vector<std::chrono::steady_clock::time_point> ticks;
  factory_.registerNodeType<Counting>("SLOW", 3, NodeStatus::SUCCESS, &ticks);
  BT::Tree t = make("<Sequence><MARK_A/><SLOW/><MARK_B/></Sequence>");
  EXPECT_EQ(t.tickWhileRunning(std::chrono::milliseconds(10)), NodeStatus::SUCCESS);
  ASSERT_EQ(ticks.size(), 4u);
  // The sequence resumes at the running child: "a" runs once.
  EXPECT_EQ(bb_->get<std::string>("trail"), "a;b;");
  for (size_t i = 1; i < ticks.size(); ++i) EXPECT_GE(ticks[i] - ticks[i - 1], std::chrono::milliseconds(9));
}

TEST_F(BehaviorTreeTest, ControlAndDecoratorResults) {
  struct Case {
    const char* body;
    NodeStatus want;
  } cases[] = {
      {"<Sequence><AlwaysSuccess/><AlwaysFailure/></Sequence>", NodeStatus::FAILURE},
      {"<Sequence><AlwaysSuccess/><AlwaysSuccess/></Sequence>", NodeStatus::SUCCESS},
      {"<Fallback><AlwaysFailure/><AlwaysSuccess/></Fallback>", NodeStatus::SUCCESS},
      {"<Fallback><AlwaysFailure/><AlwaysFailure/></Fallback>", NodeStatus::FAILURE},
      {"<Inverter><AlwaysFailure/></Inverter>", NodeStatus::SUCCESS},
      {"<ForceSuccess><AlwaysFailure/></ForceSuccess>", NodeStatus::SUCCESS},
      {"<ForceFailure><AlwaysSuccess/></ForceFailure>", NodeStatus::FAILURE},
      {"<Action ID=\"AlwaysFailure\"/>", NodeStatus::FAILURE},
      {"<ScriptCondition code=\"1 + 1 == 2 &amp;&amp; !('x' == 'y')\"/>", NodeStatus::SUCCESS},
      {"<ScriptCondition code=\"Battery &lt; Low\"/>", NodeStatus::FAILURE},
      {"<ScriptCondition code=\"Battery &gt;= Low &amp;&amp; Battery - 20 == 17\"/>", NodeStatus::SUCCESS},
  };
  bb_->set("Battery", 37);
  bb_->set("Low", 20);
  for (const auto& c : cases) {
    BT::BehaviorTreeFactory f;
    f.registerBehaviorTreeFromText(tree(c.body));
    BT::Tree t = f.createTree("MainTree", bb_);
    EXPECT_EQ(t.tickWhileRunning(), c.want) << c.body;
  }
}

TEST_F(BehaviorTreeTest, ScriptJoinsTextsAndKeepsEntryTypes) {
  bb_->set("RobotEvent", std::string("EV_SIT"));
  bb_->set("RobotLogMsg", std::string());
  bb_->set("Level", 2);
  BT::Tree t = make(R"X(<Script code="RobotLogMsg := 'ignore ' .. RobotEvent .. ' at ' .. Level; Level := Level + 1"/>)X");
  EXPECT_EQ(t.tickOnce(), NodeStatus::SUCCESS);
  EXPECT_EQ(bb_->get<std::string>("RobotLogMsg"), "ignore EV_SIT at 2");
  EXPECT_EQ(bb_->get<int>("Level"), 3);
}

// Parser, evaluator and destructor recurse per level: a few hundred levels
// work, deeper scripts are a syntax error rather than a stack overflow.
TEST(BehaviorTreeScript, NestingIsBounded) {
  auto repeat = [](const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
  };
  auto parens = [&](int n) { return repeat("(", n) + "1" + repeat(")", n) + " == 1"; };
  auto nots = [&](int n) { return repeat("!", n) + "0"; };
  auto chain = [&](int n) { return "0" + repeat(" + 1", n) + " == " + std::to_string(n); };
  auto joins = [&](int n) { return "'' " + repeat(".. 'a' ", n) + "== '" + repeat("a", n) + "'"; };
  struct Case {
    std::string code;
    bool refused;
  } cases[] = {
      {parens(250), false}, {parens(10000), true}, {nots(251), false},   {nots(100000), true},
      {chain(250), false},  {chain(10000), true},  {joins(250), false},  {joins(300), true},
      {"x := " + parens(10000), true},
  };
  for (const auto& c : cases) {
    const std::string head = c.code.substr(0, 20) + "... (" + std::to_string(c.code.size()) + " bytes)";
    if (!c.refused) {
      auto bb = BT::Blackboard::create();
      EXPECT_TRUE(BT::Script(c.code).run(*bb).truthy()) << head;
      continue;
    }
    try {
      BT::Script s(c.code);
      ADD_FAILURE() << "accepted " << head;
    } catch (const BT::RuntimeError& e) {
      const std::string what = e.what();
      EXPECT_NE(what.find("nested deeper than 256 levels"), std::string::npos) << what.substr(0, 300);
      EXPECT_LT(what.size(), 400u) << "the message quotes the whole script";
    }
  }
}

TEST_F(BehaviorTreeTest, RunTimeErrorsThrowFromTheTick) {
  const char* bodies[] = {
      "<ScriptCondition code=\"Missing == 'x'\"/>",
      "<ScriptCondition code=\"Level == 'x'\"/>",
      "<Script code=\"Level := 'text'\"/>",
      "<Script code=\"Text := 5\"/>",
      // An int entry takes whole numbers within an int's range only.
      "<Script code=\"Level := 1.5\"/>",
      "<Script code=\"Level := 10000000000000000000000000000000000000\"/>",
      "<Script code=\"Level := -3000000000\"/>",
  };
  bb_->set("Level", 2);
  bb_->set("Text", std::string("t"));
  for (const char* body : bodies) {
    BT::BehaviorTreeFactory f;
    f.registerBehaviorTreeFromText(tree(body));
    BT::Tree t = f.createTree("MainTree", bb_);
    EXPECT_THROW(t.tickOnce(), BT::RuntimeError) << body;
  }
  EXPECT_THROW(bb_->get<std::string>("Level"), BT::RuntimeError);
  EXPECT_THROW(bb_->set("Level", std::string("x")), BT::LogicError);
  EXPECT_EQ(bb_->get<double>("Level"), 2.0);
}

TEST_F(BehaviorTreeTest, HaltAfterAnErrorStartsOverFromTheFirstChild) {
  bb_->set("RobotEvent", std::string("EV_SIT"));
  BT::Tree t = make(R"X(
    <Sequence>
      <Fallback>
        <ScriptCondition code="RobotEvent != 'EV_SIT'"/>
        <ScriptCondition code="Missing == 1"/>
      </Fallback>
      <MARK_A/>
    </Sequence>)X");
  EXPECT_THROW(t.tickWhileRunning(), BT::RuntimeError);
  t.haltTree();
  bb_->set("RobotEvent", std::string("EV_STAND"));
  EXPECT_EQ(t.tickWhileRunning(), NodeStatus::SUCCESS);
  EXPECT_EQ(bb_->get<std::string>("trail"), "a;");
}

TEST_F(BehaviorTreeTest, BrokenDefinitionsAreRefused) {
  const char* bodies[] = {
      "<NOT_REGISTERED/>",
      "<Sequence/>",
      "<Inverter><AlwaysSuccess/><AlwaysSuccess/></Inverter>",
      "<AlwaysSuccess><AlwaysSuccess/></AlwaysSuccess>",
      "<MARK_A colour=\"red\"/>",
      "<MARK_A text=\"literal\"/>",
      "<ScriptCondition/>",
      "<ScriptCondition code=\"RobotEvent == \"/>",
      "<Script code=\"a := 'open\"/>",
      "<Action/>",
  };
  for (const char* body : bodies) {
    BT::BehaviorTreeFactory f;
    f.registerNodeType<Marker>("MARK_A", std::string("a"));
    f.registerBehaviorTreeFromText(tree(body));
    EXPECT_THROW(f.createTree("MainTree"), BT::RuntimeError) << body;
  }
  BT::BehaviorTreeFactory f;
  EXPECT_THROW(f.registerBehaviorTreeFromText("<root><BehaviorTree ID=\"x\">"), BT::RuntimeError);
  EXPECT_THROW(f.registerBehaviorTreeFromText("<other/>"), BT::RuntimeError);
  EXPECT_THROW(f.registerBehaviorTreeFromFile("/nonexistent/tree.xml"), BT::RuntimeError);
  f.registerBehaviorTreeFromText(tree("<AlwaysSuccess/>"));
  EXPECT_THROW(f.registerBehaviorTreeFromText(tree("<AlwaysSuccess/>")), BT::RuntimeError);
  EXPECT_THROW(f.createTree("OtherTree"), BT::RuntimeError);
  EXPECT_THROW(f.registerNodeType<Marker>("Sequence", std::string("x")), BT::LogicError);
}

TEST_F(BehaviorTreeTest, TreesFromFileAreListed) {
  char path[] = "/tmp/bt_test_XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  std::ofstream(path) << "<root BTCPP_format=\"4\"><BehaviorTree ID=\"MainTree\"><MARK_A/></BehaviorTree>"
                         "<BehaviorTree ID=\"Other\"><AlwaysSuccess/></BehaviorTree></root>";
  factory_.registerBehaviorTreeFromFile(path);
  std::remove(path);
  EXPECT_EQ(factory_.registeredBehaviorTrees(), (std::vector<std::string>{"MainTree", "Other"}));
  BT::Tree t = factory_.createTree("MainTree", bb_);
  EXPECT_EQ(t.rootNode()->name(), "MARK_A");
  EXPECT_EQ(t.rootNode()->registrationName(), "MARK_A");
  EXPECT_EQ(t.tickOnce(), NodeStatus::SUCCESS);
}

TEST_F(BehaviorTreeTest, BlackboardIsSharedWithOtherThreads) {
  bb_->set("RobotState", std::string("ST_IDLE"));
  bb_->set("n", 0);
  BT::Tree t = make("<Sequence><ScriptCondition code=\"RobotState != ''\"/><Script code=\"n := n + 1\"/></Sequence>");
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; !stop; ++i) bb_->set("RobotState", std::string(i % 2 ? "ST_FALLOVER" : "ST_IDLE"));
  });
  for (int i = 0; i < 2000; ++i) ASSERT_EQ(t.tickOnce(), NodeStatus::SUCCESS);
  stop = true;
  writer.join();
  EXPECT_EQ(bb_->get<int>("n"), 2000);
}

TEST_F(BehaviorTreeTest, SyncNodeAnsweringRunningIsAnError) {
  class Bad : public BT::SyncActionNode {
   public:
    using SyncActionNode::SyncActionNode;
    NodeStatus tick() override { return NodeStatus::RUNNING; }
  };
  factory_.registerNodeType<Bad>("BAD");
  BT::Tree t = make("<BAD/>");
  EXPECT_THROW(t.tickOnce(), BT::LogicError);
}

}  // namespace

// Pre- and post-conditions and includes of other tree dialects are not done
// by this engine: loading such a tree must fail, naming what and where.
TEST(BehaviorTreeLoad, UnsupportedAttributesAndIncludeAreRefusedWithTheirLine) {
  struct Case {
    std::string xml;
    std::string name;
    int line;
  };
  std::vector<Case> cases;
  for (const char* attr : {"_skipIf", "_failureIf", "_successIf", "_while", "_onSuccess", "_onFailure", "_post",
                           "_onHalted", "_autoremap"}) {
    // The attribute sits on a node three levels down, on line 4.
    cases.push_back({std::string("<root BTCPP_format=\"4\">\n<BehaviorTree ID=\"MainTree\">\n<Sequence>\n"
                                 "  <AlwaysSuccess ") +
                         attr + "=\"x == 1\"/>\n</Sequence>\n</BehaviorTree>\n</root>",
                     attr, 4});
  }
  cases.push_back({"<root BTCPP_format=\"4\">\n<BehaviorTree ID=\"MainTree\" _description=\"d\">\n<AlwaysSuccess/>\n"
                   "</BehaviorTree>\n</root>",
                   "_description", 2});
  cases.push_back({"<root BTCPP_format=\"4\">\n\n<include path=\"other.xml\"/>\n<BehaviorTree ID=\"MainTree\">"
                   "<AlwaysSuccess/></BehaviorTree>\n</root>",
                   "<include>", 3});
  for (const auto& c : cases) {
    BT::BehaviorTreeFactory f;
    try {
      f.registerBehaviorTreeFromText(c.xml);
      ADD_FAILURE() << c.name << " was accepted";
    } catch (const BT::RuntimeError& e) {
      const std::string what = e.what();
      EXPECT_NE(what.find(c.name), std::string::npos) << what;
      EXPECT_NE(what.find("line " + std::to_string(c.line) + ")"), std::string::npos) << what;
    }
    EXPECT_TRUE(f.registeredBehaviorTrees().empty()) << c.name;
  }
  // The node model only describes ports: still accepted.
  BT::BehaviorTreeFactory f;
  f.registerBehaviorTreeFromText(
      "<root BTCPP_format=\"4\"><BehaviorTree ID=\"MainTree\"><AlwaysSuccess/></BehaviorTree>"
      "<TreeNodesModel><Action ID=\"X\"/></TreeNodesModel></root>");
  EXPECT_EQ(f.createTree("MainTree").tickOnce(), BT::NodeStatus::SUCCESS);
}
