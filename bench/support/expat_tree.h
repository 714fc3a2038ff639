// expat filling a plain tree, the reference that the XML readers' benchmarks
// measure themselves against: a tree like theirs is built from the same text.
#pragma once

#include <benchmark/benchmark.h>
#include <expat.h>

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace bench_support {

struct ExpatNode {
    std::string tag;
    std::string text;
    std::vector<std::pair<std::string, std::string>> attributes;
    std::vector<std::unique_ptr<ExpatNode>> children;
};

struct ExpatTreeBuilder {
    std::vector<ExpatNode*> stack;

    static void OnStart(void* p, const XML_Char* name, const XML_Char** attrs) {
        auto* self = static_cast<ExpatTreeBuilder*>(p);
        auto node = std::make_unique<ExpatNode>();
        node->tag = name;
        for (int i = 0; attrs[i] != nullptr; i += 2) {
            node->attributes.emplace_back(attrs[i], attrs[i + 1]);
        }
        std::sort(node->attributes.begin(), node->attributes.end());
        ExpatNode* raw = node.get();
        self->stack.back()->children.push_back(std::move(node));
        self->stack.push_back(raw);
    }
    static void OnEnd(void* p, const XML_Char*) {
        static_cast<ExpatTreeBuilder*>(p)->stack.pop_back();
    }
    static void OnText(void* p, const XML_Char* s, int n) {
        auto* self = static_cast<ExpatTreeBuilder*>(p);
        // Whitespace between elements, as the readers drop it.
        bool bBlank = true;
        for (int i = 0; i < n && bBlank; ++i) {
            bBlank = static_cast<unsigned char>(s[i]) <= 0x20;
        }
        if (!bBlank) {
            auto node = std::make_unique<ExpatNode>();
            node->text.assign(s, static_cast<size_t>(n));
            self->stack.back()->children.push_back(std::move(node));
        }
    }
};

// The benchmark loop: expat reads text into a new tree on each iteration.
inline void ExpatTreeLoop(benchmark::State& state, const std::string& text) {
    for (auto _ : state) {
        ExpatNode root;
        ExpatTreeBuilder builder;
        builder.stack.push_back(&root);
        XML_Parser parser = XML_ParserCreate(nullptr);
        XML_SetUserData(parser, &builder);
        XML_SetElementHandler(parser, &ExpatTreeBuilder::OnStart, &ExpatTreeBuilder::OnEnd);
        XML_SetCharacterDataHandler(parser, &ExpatTreeBuilder::OnText);
        benchmark::DoNotOptimize(XML_Parse(parser, text.data(), static_cast<int>(text.size()), 1));
        XML_ParserFree(parser);
        benchmark::DoNotOptimize(root.children.size());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

}  // namespace bench_support
