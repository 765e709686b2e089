// The Options dialog (Toptions): two pages over a TKvOptions, the key filters, "Default", and the
// closing validation with its page, message and focus rules. It has no Cancel: every way of
// closing it goes through the validation.
#pragma once

#include <QDialog>

#include "app/gui/kvuihooks.h"
#include "app/options.h"

class QLineEdit;
class QRadioButton;
class QTabWidget;
class QPushButton;

class KvOptionsDialog : public QDialog {
  Q_OBJECT
 public:
  KvOptionsDialog(TKvOptions& options, const TKvUiHooks& hooks, QWidget* parent = nullptr);

  // Shows the dialog modally with the values the options hold.
  void ShowModal();
  // Takes the fields into the options and closes, unless a check fails (then its page comes to
  // the front, its message shows and its field gets the focus). Returns whether it closed.
  bool TryClose();

  QTabWidget* Pages() const { return pages_; }
  QLineEdit* Field(TKvOptionsField field) const;
  QRadioButton* EdgeDetectYes() const { return edgeYes_; }
  QRadioButton* EdgeDetectNo() const { return edgeNo_; }
  QRadioButton* FineMeasureYes() const { return fineYes_; }
  QRadioButton* FineMeasureNo() const { return fineNo_; }
  QRadioButton* SmoothRotationYes() const { return smoothYes_; }
  QRadioButton* SmoothRotationNo() const { return smoothNo_; }
  QRadioButton* TempPpm() const { return ppm_; }
  QRadioButton* TempPng() const { return png_; }
  QPushButton* OkButton() const { return ok_; }
  QPushButton* DefaultButton() const { return default_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void closeEvent(QCloseEvent* event) override;
  void reject() override;

 private:
  void LoadFields();
  TKvOptions ReadFields() const;

  TKvOptions& options_;
  const TKvUiHooks& hooks_;
  QTabWidget* pages_ = nullptr;
  QLineEdit* resample_ = nullptr;
  QLineEdit* angle_ = nullptr;
  QLineEdit* precision_ = nullptr;
  QLineEdit* prefix_ = nullptr;
  QRadioButton* edgeYes_ = nullptr;
  QRadioButton* edgeNo_ = nullptr;
  QRadioButton* fineYes_ = nullptr;
  QRadioButton* fineNo_ = nullptr;
  QRadioButton* smoothYes_ = nullptr;
  QRadioButton* smoothNo_ = nullptr;
  QRadioButton* ppm_ = nullptr;
  QRadioButton* png_ = nullptr;
  QPushButton* ok_ = nullptr;
  QPushButton* default_ = nullptr;
  bool closing_ = false;
};
