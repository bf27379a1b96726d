// The writer's port list shows each port's whole name, in the box and in its
// drop-down list, at the form's size and font.
#include <QAbstractItemView>
#include <QStyle>
#include <QStyleOptionComboBox>

#include "SettingsFixture.h"

namespace {

class PortListTest : public SettingsFixture {};

TEST_F(PortListTest, LongPortNamesShowWholeInTheBoxAndTheList) {
  win::UseLocalFontStandIns();
  ports = {"ttyS0", "ttyUSB10", "ttyACM10", "ttyUSB255"};
  Build();
  form->show();
  comport::TComComboBox* box = Ui().DecPort;
  ASSERT_EQ(box->count(), ports.size());
  const QFontMetrics metrics(box->font());
  for (int i = 0; i < ports.size(); ++i) {
    SCOPED_TRACE(ports[i].toStdString());
    box->SetItemIndex(i);
    QStyleOptionComboBox option;
    option.initFrom(box);
    option.currentText = box->currentText();
    const QRect field =
        box->style()->subControlRect(QStyle::CC_ComboBox, &option, QStyle::SC_ComboBoxEditField, box);
    EXPECT_EQ(box->Text(), ports[i]);
    EXPECT_GE(field.width(), metrics.horizontalAdvance(ports[i]));
  }
  box->showPopup();
  for (const QString& name : ports)
    EXPECT_GE(box->view()->viewport()->width(), metrics.horizontalAdvance(name)) << name.toStdString();
  box->hidePopup();
}

}  // namespace
