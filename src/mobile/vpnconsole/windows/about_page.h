// The About page: the console's version and the product's notices.
#pragma once

#include <QWidget>
#include <memory>

namespace Ui {
class AboutPage;
}

namespace korvell::console {

class ConsoleContext;

class AboutPage : public QWidget {
    Q_OBJECT

  public:
    AboutPage(ConsoleContext& ctx, QWidget* parent);
    ~AboutPage() override;

  protected:
    void showEvent(QShowEvent* event) override;

  private:
    ConsoleContext& ctx_;
    std::unique_ptr<Ui::AboutPage> ui_;
};

}  // namespace korvell::console
