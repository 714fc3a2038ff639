/*
 * Checks what message boxes answer with nobody to ask, and how an installed handler takes over
 * from that default. Without a handler the answer follows from the buttons in the type; with one,
 * the texts, the type and the handler's own context pointer reach it and its return value is the
 * answer. The handler is state shared between tests, so a test that installs one puts the previous
 * one back.
 */
#include "platform/ui/message_box.h"

#include <gtest/gtest.h>

#include <string>

TEST(MessageBox, HeadlessDefaultGivesTheCautiousAnswer) {
    // The icon bits do not affect the answer: the yes/no box with a question icon still gives No.
    struct Case {
        uint32_t type;
        int answer;
    } cases[] = {
        {Platform::kMbOk, Platform::kIdOk},
        {Platform::kMbOkCancel, Platform::kIdCancel},
        {Platform::kMbAbortRetryIgnore, Platform::kIdAbort},
        {Platform::kMbYesNoCancel, Platform::kIdCancel},
        {Platform::kMbYesNo | Platform::kMbIconQuestion, Platform::kIdNo},
        {Platform::kMbRetryCancel, Platform::kIdCancel},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Platform::ShowMessageBox("text", "caption", c.type), c.answer) << c.type;
    }
}

TEST(MessageBox, InstalledHandlerSeesTheTextsAndAnswers) {
    struct Seen {
        std::string text, caption;
        uint32_t type = 0;
    } seen;
    // The lambda captures nothing so that it can serve as a plain function pointer; its results go
    // out through the context.
    auto handler = [](void* context, const char* text, const char* caption, uint32_t type) {
        auto* s = static_cast<Seen*>(context);
        s->text = text;
        s->caption = caption;
        s->type = type;
        return int(Platform::kIdYes);
    };
    void* previousContext = nullptr;
    auto previous = Platform::SetMessageBoxHandler(handler, &seen, &previousContext);
    EXPECT_EQ(Platform::ShowMessageBox("再実行しますか？", "◆", Platform::kMbYesNo),
              Platform::kIdYes);
    Platform::SetMessageBoxHandler(previous, previousContext);
    EXPECT_EQ(seen.text, "再実行しますか？");
    EXPECT_EQ(seen.caption, "◆");
    EXPECT_EQ(seen.type, Platform::kMbYesNo);
}

TEST(MessageBox, InteractiveOnlyWhileAHandlerIsInstalled) {
    // Holds only if no handler is left over from an earlier test.
    EXPECT_FALSE(Platform::IsMessageBoxInteractive());
    void* previousContext = nullptr;
    auto previous = Platform::SetMessageBoxHandler(
        [](void*, const char*, const char*, uint32_t) -> int { return Platform::kIdYes; }, nullptr,
        &previousContext);
    EXPECT_TRUE(Platform::IsMessageBoxInteractive());
    Platform::SetMessageBoxHandler(nullptr, nullptr);
    EXPECT_FALSE(Platform::IsMessageBoxInteractive());
    Platform::SetMessageBoxHandler(previous, previousContext);
}
