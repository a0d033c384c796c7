// The main of the tests that drive real widgets: the offscreen platform unless the environment
// names another, one toolkit application for the whole run, and the framework layer on top.
#include "vcl/Forms.h"

#include <QApplication>

#include <gtest/gtest.h>

#include <cstdlib>

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QApplication app(argc, argv);
    Application->Initialize();
    return RUN_ALL_TESTS();
}
