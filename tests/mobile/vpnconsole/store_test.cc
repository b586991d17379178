// The files the console keeps: a user's database file and the preferences file.
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <filesystem>
#include <fstream>

#include "mobile/vpnconsole/core/preferences.h"
#include "mobile/vpnconsole/core/user_file.h"

using namespace korvell::console;
namespace rc = korvell::vantaapi::rc;
namespace fs = std::filesystem;

namespace {

korvell::vantaapi::VantaStoreRecord record_of(const std::string& text, std::uint32_t version = 5) {
    korvell::vantaapi::VantaStoreRecord record;
    record.version = version;
    record.blob.SetData(reinterpret_cast<const std::uint8_t*>(text.data()),
                        static_cast<std::uint32_t>(text.size()));
    return record;
}

std::string text_of(const korvell::vantaapi::VantaStoreRecord& record) {
    return std::string(reinterpret_cast<const char*>(record.blob.data()), record.blob.length());
}

std::string file_bytes(const fs::path& path) {
    QFile file(QString::fromStdString(path.string()));
    file.open(QIODevice::ReadOnly);
    return file.readAll().toStdString();
}

}  // namespace

class StoreTest : public QObject {
    Q_OBJECT

  private slots:
    void init() {
        dir_ = std::make_unique<QTemporaryDir>();
        root_ = dir_->path().toStdString();
    }

    void write_then_read_keeps_version_and_bytes_encrypted() {
        UserFile file(root_, "alice", "secret pw");
        QCOMPARE(file.VantaWrite(record_of("gateway table", 5)), 0u);
        const std::string bytes = file_bytes(root_ / "alice.dat");
        QCOMPARE(static_cast<unsigned char>(bytes[0]), 5);  // u16 version, little-endian
        QCOMPARE(static_cast<unsigned char>(bytes[1]), 0);
        QVERIFY(bytes.find("gateway table") == std::string::npos);
        QVERIFY(!fs::exists(root_ / "alice.new"));

        korvell::vantaapi::VantaStoreRecord back;
        QCOMPARE(UserFile(root_, "alice", "secret pw").VantaRead(back), 0u);
        QCOMPARE(back.version, 5u);
        QCOMPARE(text_of(back), std::string("gateway table"));
        QCOMPARE(UserFile(root_, "alice", "wrong pw").VantaRead(back), rc::BadKey);
    }

    void missing_file_is_no_data_but_an_unreadable_one_is_an_error() {
        korvell::vantaapi::VantaStoreRecord back;
        QCOMPARE(UserFile(root_, "nobody", "pw").VantaRead(back), rc::NoMoreData);
        fs::create_directory(root_ / "locked.dat");  // exists, cannot be read as a file
        QCOMPARE(UserFile(root_, "locked", "pw").VantaRead(back), rc::FileRead);
        if (geteuid() != 0) {
            std::ofstream(root_ / "closed.dat") << "x";
            fs::permissions(root_ / "closed.dat", fs::perms::none);
            QCOMPARE(UserFile(root_, "closed", "pw").VantaRead(back), rc::FileOpen);
        }
    }

    void a_save_cut_off_before_its_rename_is_finished_by_the_next_read() {
        UserFile file(root_, "bob", "pw");
        QCOMPARE(file.VantaWrite(record_of("v1")), 0u);
        fs::rename(root_ / "bob.dat", root_ / "bob.new");
        korvell::vantaapi::VantaStoreRecord back;
        QCOMPARE(file.VantaRead(back), 0u);
        QCOMPARE(text_of(back), std::string("v1"));
        QVERIFY(fs::exists(root_ / "bob.dat"));
    }

    void a_damaged_length_is_refused_not_trusted() {
        UserFile file(root_, "carol", "pw");
        QCOMPARE(file.VantaWrite(record_of("abc")), 0u);
        std::string bytes = file_bytes(root_ / "carol.dat");
        bytes[5] = '\x7f';  // length far beyond the file
        std::ofstream(root_ / "carol.dat", std::ios::binary | std::ios::trunc) << bytes;
        korvell::vantaapi::VantaStoreRecord back;
        QCOMPARE(file.VantaRead(back), rc::FileRead);
        std::ofstream(root_ / "carol.dat", std::ios::binary | std::ios::trunc) << "\x05";
        QCOMPARE(file.VantaRead(back), rc::FileRead);
    }

    void an_empty_blob_removes_the_file() {
        UserFile file(root_, "dave", "pw");
        QCOMPARE(file.VantaWrite(record_of("x")), 0u);
        QCOMPARE(file.VantaWrite(record_of("")), 0u);
        QVERIFY(!fs::exists(root_ / "dave.dat"));
    }

    void a_failed_save_leaves_the_old_file_and_no_new_one() {
        UserFile file(root_, "erin", "pw");
        QCOMPARE(file.VantaWrite(record_of("old")), 0u);
        fs::create_directory(root_ / "erin.new");  // the new file cannot be created
        QCOMPARE(file.VantaWrite(record_of("new")), rc::FileOpen);
        fs::remove(root_ / "erin.new");
        korvell::vantaapi::VantaStoreRecord back;
        QCOMPARE(file.VantaRead(back), 0u);
        QCOMPARE(text_of(back), std::string("old"));
    }

    void names_that_leave_the_folder_are_unusable() {
        for (const char* name : {"", ".", "..", "../x", "a/b", "a\\b"}) {
            UserFile file(root_ / "USERS", name, "pw");
            QVERIFY2(!file.usable(), name);
            QCOMPARE(file.VantaWrite(record_of("x")), rc::FileOpen);
        }
        QVERIFY(!fs::exists(root_ / "x.dat"));
        QVERIFY(UserFile(root_, "a..b", "pw").usable());
    }

    void change_password_needs_the_old_one() {
        UserFile file(root_, "fay", "old pw");
        QCOMPARE(file.change_password("other", "new pw"), rc::BadKey);
        QCOMPARE(file.change_password("old pw", "new pw"), 0u);
        QCOMPARE(file.VantaWrite(record_of("t")), 0u);
        korvell::vantaapi::VantaStoreRecord back;
        QCOMPARE(UserFile(root_, "fay", "new pw").VantaRead(back), 0u);
    }

    void preferences_keep_only_users_who_logged_on() {
        Preferences prefs(root_);
        QCOMPARE(prefs.read("Quince HarborLight"), rc::NoMoreData);
        PreferencesRecord& kept = prefs.select_user("alice", true);
        QCOMPARE(kept.inactivity_minutes, 30u);
        QCOMPARE(kept.disable_on_hangup, 1);
        QCOMPARE(kept.save_credentials, 1);
        kept.keep = 1;
        set_field(kept.password, std::string(64, 'p'));  // fills the field: no terminator
        prefs.select_user("tried-once", false);
        QCOMPARE(prefs.write(), 0u);

        Preferences again(root_);
        QCOMPARE(again.read("Quince HarborLight"), 0u);
        QCOMPARE(again.records().size(), std::size_t{1});
        QCOMPARE(field_text(again.records().front().user), std::string("alice"));
        QCOMPARE(field_text(again.records().front().password), std::string(64, 'p'));
        QVERIFY(again.find("tried-once") == nullptr);

        again.select_user("alice", false);
        again.remove_current();
        QCOMPARE(again.write(), 0u);
        QVERIFY(!fs::exists(root_ / "vpnconsole.dat"));
    }

    void preferences_of_another_version() {
        UserFile file(root_, "vpnconsole", "pp");
        PreferencesRecord r;
        r.keep = 1;
        const std::string one(reinterpret_cast<const char*>(&r), sizeof(r));
        QCOMPARE(file.VantaWrite(record_of(one + "partial", 1)), 0u);
        Preferences older(root_);
        QCOMPARE(older.read("pp"), rc::NoMoreData);  // an older file is dropped
        QVERIFY(!fs::exists(root_ / "vpnconsole.dat"));

        QCOMPARE(file.VantaWrite(record_of(one, 3)), 0u);
        QCOMPARE(Preferences(root_).read("pp"), rc::BadFileVersion);

        QCOMPARE(file.VantaWrite(record_of(one + "partial", 2)), 0u);
        Preferences partial(root_);
        QCOMPARE(partial.read("pp"), 0u);
        QCOMPARE(partial.records().size(), std::size_t{1});
        QCOMPARE(Preferences(root_).read("not the pass phrase"), rc::BadKey);
    }

  private:
    std::unique_ptr<QTemporaryDir> dir_;
    fs::path root_;
};

QTEST_GUILESS_MAIN(StoreTest)
#include "store_test.moc"
