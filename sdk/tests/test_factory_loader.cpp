// Node factory, extension manager and the loader, with a tiny extension library built for the test.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>

#include "kestrawl/extension.h"
#include "kestrawl/extension_loader.h"
#include "kestrawl/extension_manager.h"
#include "kestrawl/node.h"
#include "kestrawl/node_factory.h"

namespace kestrawl {
namespace {

// Follows an extension from its entry point's name to a working node: the name is mangled into a
// symbol, the library is opened and the symbol called, the extension registers with the manager,
// and its factory creates nodes by type name. The manager is a single shared instance, so the
// loading test clears it before and after. TwoTypes covers the factory's own rules without a
// library.
constexpr const char* kEntry = "kestrawl::test::EchoExtension::load";

TEST(ExtensionLoader, MangledNamesOfEntryPoints) {
  // Each part of a name is preceded by its length, as in 8kestrawl, and qualified names stand
  // between N and E. A leading "::" is dropped, and a plain name such as load gets neither N nor
  // E.
  struct Case {
    const char* name;
    const char* symbol;
  } cases[] = {
      {"kestrawl::extensions::silerovad::SileroVADExtension::load",
       "_ZN8kestrawl10extensions9silerovad18SileroVADExtension4loadEv"},
      {"kestrawl::test::EchoExtension::load", "_ZN8kestrawl4test13EchoExtension4loadEv"},
      {"::ns::f", "_ZN2ns1fEv"},
      {"load", "_Z4loadv"},
  };
  for (const auto& c : cases) EXPECT_EQ(ExtensionLoader::mangleEntryPoint(c.name), c.symbol);
  // Refused are empty parts, a part starting with a digit, parentheses and template arguments.
  for (const char* bad : {"", "a::", "a::b()", "a::1b", "a:::b", "ns::C<int>::load"})
    EXPECT_THROW(ExtensionLoader::mangleEntryPoint(bad), std::invalid_argument) << bad;
}

TEST(ExtensionLoader, LoadsALibraryAndRegistersItsExtension) {
  auto& manager = ExtensionManager::getInstance();
  manager.clear();
  auto library = ExtensionLoader::load(KESTRAWL_TEST_EXTENSION, kEntry);
  EXPECT_NE(library.handle, nullptr);
  EXPECT_EQ(library.symbol, "_ZN8kestrawl4test13EchoExtension4loadEv");
  // The entry point makes a new extension on each call, so loading the same library twice leaves
  // two distinct objects, both named "Echo".
  ExtensionLoader::load(KESTRAWL_TEST_EXTENSION, kEntry);
  ASSERT_EQ(manager.getExtensions().size(), 2u);
  EXPECT_NE(manager.getExtensions()[0], manager.getExtensions()[1]);

  auto extension = manager.findExtension("Echo");
  ASSERT_NE(extension, nullptr);
  EXPECT_EQ(manager.findExtension("Nothing"), nullptr);
  EXPECT_TRUE(extension->initialize(KWAnyMap{}).ok());

  auto factory = extension->getNodeFactory();
  EXPECT_EQ(factory->getFactoryName(), "Echo");
  auto types = factory->getNodeTypes();
  ASSERT_EQ(types.size(), 1u);
  EXPECT_EQ(types[0].typeName, "EchoNode");
  EXPECT_EQ(types[0].categories, std::vector<std::string>{"Test"});

  // createNode hands over a raw pointer that the caller owns. The node looks in its configuration
  // first, so "k" answers 7, while "other" falls through to the base class and its error.
  std::unique_ptr<Node> node(factory->createNode("EchoNode", KWAnyMap{{"k", KWAny(7)}}));
  EXPECT_EQ(node->getValue("k").value(), KWAny(7));
  EXPECT_EQ(node->getValue("other").error(), "unknown value: other");
  try {
    factory->createNode("Other", KWAnyMap{});
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "NodeFactory \"Echo\": unknown node type \"Other\" (known: EchoNode)");
  }
  // This drops the manager's references only; the local extension, factory and node live on to the
  // end of the test.
  manager.clear();
  EXPECT_TRUE(manager.getExtensions().empty());
}

TEST(ExtensionLoader, ErrorsNameTheLibraryAndTheReason) {
  try {
    ExtensionLoader::load("/nonexistent/libnothing.so", kEntry);
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_THAT(e.what(), ::testing::StartsWith("ExtensionLoader: cannot open \"/nonexistent/libnothing.so\": "));
    EXPECT_THAT(e.what(), ::testing::HasSubstr("No such file"));
  }
  try {
    // Here the library opens and the symbol lookup fails, so the message has to give both the
    // readable name and the mangled one.
    ExtensionLoader::load(KESTRAWL_TEST_EXTENSION, "kestrawl::test::Missing::load");
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_THAT(e.what(), ::testing::HasSubstr("does not export the entry point kestrawl::test::Missing::load "
                                               "(symbol _ZN8kestrawl4test7Missing4loadEv)"));
  }
}

TEST(ExtensionManager, RefusesNull) {
  EXPECT_THROW(ExtensionManager::getInstance().registerExtension(nullptr), std::invalid_argument);
}

class TwoTypes : public NodeFactory {
 public:
  TwoTypes() {
    registerNode({"F", "A", "", "", {}, {}}, [](const KWAnyMap&) -> Node* { return new Node(); });
    // The creator's own exception must come out of createNode as it is, distinct from the
    // invalid_argument of an unknown type.
    registerNode({"F", "B", "", "", {}, {}},
                 [](const KWAnyMap&) -> Node* { throw std::runtime_error("creator failed"); });
  }
  std::string getFactoryName() const override { return "F"; }
  void registerAgain() {
    registerNode({"F", "A", "", "", {}, {}}, [](const KWAnyMap&) -> Node* { return nullptr; });
  }
};

TEST(NodeFactory, RegistrationOrderDuplicatesAndCreatorErrors) {
  TwoTypes factory;
  auto types = factory.getNodeTypes();
  ASSERT_EQ(types.size(), 2u);
  EXPECT_EQ(types[0].typeName, "A");
  EXPECT_EQ(types[1].typeName, "B");
  EXPECT_THROW(factory.registerAgain(), std::invalid_argument);
  // The refused duplicate must leave the first creator in place: had it taken over "A", this would
  // be null.
  std::unique_ptr<Node> a(factory.createNode("A", KWAnyMap{}));
  EXPECT_NE(a, nullptr);
  EXPECT_THROW(factory.createNode("B", KWAnyMap{}), std::runtime_error);
}

}  // namespace
}  // namespace kestrawl
