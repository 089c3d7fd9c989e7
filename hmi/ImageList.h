#pragma once
// A list of images a zone can take its picture from instead of a file.

#include <QPixmap>

#include <vector>

#include "core/Component.h"

class TImageList : public TComponent {
 public:
  explicit TImageList(TComponent* owner = nullptr) : TComponent(owner) {}

  int Count() const { return static_cast<int>(images_.size()); }
  // Appends an image; returns its index.
  int Add(const QPixmap& image) {
    images_.push_back(image);
    return Count() - 1;
  }
  void Clear() { images_.clear(); }
  // The image at an index, or a null pixmap outside the list.
  QPixmap GetBitmap(int index) const {
    if (index < 0 || index >= Count()) return QPixmap();
    return images_[static_cast<size_t>(index)];
  }

 private:
  std::vector<QPixmap> images_;
};
