// The launcher's autorun reader and button logic, and the accelerators of a real window.
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <filesystem>
#include <fstream>

#include "tools/cdlauncher/autorun.h"
#include "tools/cdlauncher/buttons.h"
#include "tools/cdlauncher/launcher_window.h"

using namespace korvell::cdlauncher;
namespace fs = std::filesystem;

namespace {

void write(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

std::vector<Entry> entries(int count) {
    std::vector<Entry> list;
    for (int i = 0; i < count; ++i)
        list.push_back({"Entry " + std::to_string(i), "doc" + std::to_string(i) + ".txt", {}});
    return list;
}

}  // namespace

class CdLauncherTest : public QObject {
    Q_OBJECT

  private slots:
    void readsTitleBackgroundAndEntriesInKeyOrder() {
        const auto autorun = parse_autorun(
            "; the CD\r\n[Other]\r\nTITLE=Wrong\r\n[CDStart]\r\n"
            "title = Korvell Client VPN \r\nFirewall=1\r\n"
            "HotKeyTitle3=Read me,readme.txt,readme.htm\r\n"
            "HOTKEYTITLE1=&Install,setup\r\nHOTKEYTITLE9=Ignored,x\r\n"
            "HOTKEYTITLE2=Caption only\r\n[Later]\r\nHOTKEYTITLE4=Not ours,x\r\n");
        QCOMPARE(autorun.title, std::string("Korvell Client VPN"));
        QVERIFY(autorun.firewall);
        const std::vector<Entry> expected = {
            {"&Install", "setup", ""}, {"Caption only", "", ""}, {"Read me", "readme.txt", "readme.htm"}};
        QVERIFY(autorun.entries == expected);
        QVERIFY(!parse_autorun("[cdstart]\nFIREWALL=\n").firewall);
    }

    void boundsLongValuesAndSurvivesJunk() {
        const std::string long_text(1000, 'a');
        const auto autorun = parse_autorun("[cdstart]\nTITLE=" + long_text + "\nHOTKEYTITLE1=" + long_text +
                                           "," + long_text + "," + long_text + "\n");
        QCOMPARE(autorun.title.size(), kTitleMax);
        QCOMPARE(autorun.entries.at(0).caption.size(), kTextMax);
        QCOMPARE(autorun.entries.at(0).second_target.size(), kTextMax);

        std::string junk;
        for (int i = 0; i < 4096; ++i)
            junk.push_back(static_cast<char>((i * 7919) % 256));
        const auto garbled = parse_autorun(junk + "\n[cdstart\n=x\n[cdstart]\n=no key\nHOTKEYTITLE1\n");
        QVERIFY(garbled.entries.empty());
        QVERIFY(garbled.title.empty());
    }

    void findsAutorunBesideThenAboveThenAtTheRoot() {
        QTemporaryDir dir;
        const fs::path root = dir.path().toStdString();
        const auto launcher = root / "cd" / "start";
        fs::create_directories(launcher);
        QCOMPARE(find_autorun(launcher, root).string(), (root / "autorun.inf").string());
        write(root / "cd" / "autorun.inf", "");
        QCOMPARE(find_autorun(launcher, root).string(), (root / "cd" / "autorun.inf").string());
        write(launcher / "autorun.inf", "");
        QCOMPARE(find_autorun(launcher, root).string(), (launcher / "autorun.inf").string());
    }

    void aMissingFileIsEmptyAndAnUnreadableOneIsAnError() {
        QTemporaryDir dir;
        const fs::path root = dir.path().toStdString();
        const auto missing = read_autorun(root / "autorun.inf");
        QCOMPARE(missing.error, 0);
        QVERIFY(missing.autorun.entries.empty());
        fs::create_directories(root / "folder.inf");
        const auto folder = read_autorun(root / "folder.inf");
        QVERIFY(folder.error != 0);
        QVERIFY(folder.autorun.title.empty());
    }

    void laysOutTheColumnByButtonCount() {
        struct Case {
            int entries, count, first_y, step;
        };
        const Case cases[] = {{0, 2, 114, 32}, {1, 3, 154, 60}, {2, 4, 138, 50}, {3, 5, 129, 42},
                              {4, 6, 119, 37}, {5, 7, 114, 32}, {7, 7, 114, 32}};
        for (const auto& c : cases) {
            const auto buttons = build_buttons(entries(c.entries));
            QCOMPARE(static_cast<int>(buttons.size()), c.count);
            for (std::size_t i = 0; i < buttons.size(); ++i) {
                QCOMPARE(buttons[i].x, 33);
                QCOMPARE(buttons[i].width, 428);
                QCOMPARE(buttons[i].height, 23);
                QCOMPARE(buttons[i].y, c.first_y + static_cast<int>(i) * c.step);
            }
            QCOMPARE(buttons[buttons.size() - 2].label(), std::string("&Browse the CD"));
            QCOMPARE(buttons.back().label(), std::string("E&xit"));
        }
    }

    void hitsAButtonEdgesIncluded() {
        const auto buttons = build_buttons(entries(1));  // y 154, 214, 274
        QCOMPARE(button_at(buttons, 33, 154), std::optional<std::size_t>(0));
        QCOMPARE(button_at(buttons, 461, 177), std::optional<std::size_t>(0));
        QCOMPARE(button_at(buttons, 32, 160), std::nullopt);
        QCOMPARE(button_at(buttons, 100, 178), std::nullopt);
        QCOMPARE(button_at(buttons, 100, 214), std::optional<std::size_t>(1));
    }

    void acceleratorsRunTheirButtonOnlyWhenItExists() {
        using Kind = std::optional<ButtonKind>;
        struct Case {
            int entries;
            Kind alt_i, alt_b, alt_x;
        };
        const Case cases[] = {
            {0, ButtonKind::Browse, ButtonKind::Exit, std::nullopt},
            {1, ButtonKind::Entry, ButtonKind::Browse, ButtonKind::Exit},
            {5, ButtonKind::Entry, ButtonKind::Entry, ButtonKind::Entry},
        };
        for (const auto& c : cases) {
            const auto buttons = build_buttons(entries(c.entries));
            const auto kind = [&](Accelerator key) -> Kind {
                const auto index = accelerator_button(buttons, key);
                return index ? Kind(kind_of(buttons, *index)) : std::nullopt;
            };
            QCOMPARE(kind(Accelerator::AltI), c.alt_i);
            QCOMPARE(kind(Accelerator::AltB), c.alt_b);
            QCOMPARE(kind(Accelerator::AltX), c.alt_x);
        }
        QCOMPARE(accelerator_button(build_buttons(entries(5)), Accelerator::AltX),
                 std::optional<std::size_t>(2));
    }

    void tellsDocumentsFromSetupFolders() {
        const std::pair<const char*, bool> cases[] = {{"readme.txt", true},   {"docs\\guide.htm", true},
                                                      {"a.html", false},      {"setup", false},
                                                      {"v1.0\\setup", false}, {"", false}};
        for (const auto& [target, document] : cases)
            QCOMPARE(is_document(target), document);
    }

    void takesTargetsFromTheParentFolderElseTheRoot() {
        QTemporaryDir dir;
        const fs::path root = dir.path().toStdString();
        const auto launcher = root / "cd" / "start";
        fs::create_directories(launcher);
        write(root / "cd" / "readme.txt", "hi");
        QCOMPARE(base_folder(launcher, root, "readme.txt").string(), (root / "cd").string());
        QCOMPARE(base_folder(launcher, root, "elsewhere.txt").string(), root.string());
    }

    void findsTheSetupProgramBesideItsIni() {
        QTemporaryDir dir;
        const fs::path folder = dir.path().toStdString();
        QCOMPARE(setup_program(folder / "none"), std::nullopt);
        write(folder / "alone.exe", "");
        write(folder / "script", "#!/bin/sh\n");
        write(folder / "script.ini", "");
        QCOMPARE(setup_program(folder), std::nullopt);  // script is not executable, alone has no .ini
        fs::permissions(folder / "script", fs::perms::owner_exec, fs::perm_options::add);
        QCOMPARE(setup_program(folder)->filename().string(), std::string("script"));
        write(folder / "install.exe", "");
        write(folder / "install.ini", "");
        QCOMPARE(setup_program(folder)->filename().string(), std::string("install.exe"));
    }

    void theCaptionFontIsElevenPointsRoundedToPixels() {
        // -MulDiv(11, 96, 72): 14.67 rounds to 15.
        QCOMPARE(caption_font_pixels(), 15);
    }

    void theDriveRootIsTheMountPoint() {
        QTemporaryDir dir;
        const fs::path folder = fs::path(dir.path().toStdString()) / "a" / "b";
        fs::create_directories(folder);
        const auto root = mount_point(folder);
        QVERIFY(fs::weakly_canonical(folder).string().starts_with(root.string()));
        QCOMPARE(mount_point(root).string(), root.string());
        QCOMPARE(mount_point("/proc/self").string(), std::string("/proc"));
    }

    void aKeyWithoutItsButtonLeavesTheWindowOpen() {
        Autorun autorun;
        autorun.title = "Korvell Client VPN";
        LauncherWindow window(autorun, Pictures::load(false), {"/nonexistent/start", "/nonexistent"});
        QCOMPARE(window.windowTitle(), QString("Welcome to Korvell Client VPN"));
        QCOMPARE(window.size(), QSize(494, 360));
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QTest::keyClick(&window, Qt::Key_X, Qt::AltModifier);  // there is no third button
        QVERIFY(window.isVisible());
        QTest::keyClick(&window, Qt::Key_B, Qt::AltModifier);  // the second is Exit
        QVERIFY(!window.isVisible());
    }
};

QTEST_MAIN(CdLauncherTest)
#include "cdlauncher_test.moc"
