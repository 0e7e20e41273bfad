/*
 * Holds a colour as a model number and a list of floats whose last entry is alpha. The named
 * colours are built through rgb() and white(), and withAlpha() returns a changed copy, so an
 * existing Color changes only by assignment. Nothing checks that the number of components suits
 * the model or that values lie within 0.0-1.0.
 */
#pragma once
// Values: any thread.
// A colour: a colour-space model and its float components (0.0-1.0), alpha last.

#include <vector>

namespace quillan::ui {

class Color {
public:
    // Colour-space model numbers.
    static constexpr int kModelUnknown = -1;
    static constexpr int kModelMonochrome = 0;
    static constexpr int kModelRGB = 1;
    static constexpr int kModelCMYK = 2;
    static constexpr int kModelLab = 3;
    static constexpr int kModelDeviceN = 4;
    static constexpr int kModelIndexed = 5;
    static constexpr int kModelPattern = 6;

    // Monochrome 0 with alpha 0, so a default colour equals clear().
    Color() : Color(kModelMonochrome, {0.0f, 0.0f}) {}
    Color(int model, std::vector<float> components) : model_(model), components_(std::move(components)) {}

    static Color rgb(float red, float green, float blue, float alpha = 1.0f) {
        return Color(kModelRGB, {red, green, blue, alpha});
    }
    static Color white(float white, float alpha = 1.0f) { return Color(kModelMonochrome, {white, alpha}); }
    static Color clear() { return white(0.0f, 0.0f); }
    static Color black() { return white(0.0f); }
    static Color whiteColor() { return white(1.0f); }
    // The platform's named colours that screens use.
    static Color blackColor() { return white(0.0f); }
    static Color clearColor() { return clear(); }
    static Color grayColor() { return white(0.5f); }
    static Color darkGrayColor() { return white(1.0f / 3.0f); }
    static Color lightGrayColor() { return white(2.0f / 3.0f); }
    static Color redColor() { return rgb(1, 0, 0); }
    static Color greenColor() { return rgb(0, 1, 0); }
    static Color blueColor() { return rgb(0, 0, 1); }
    static Color purpleColor() { return rgb(0.5f, 0, 0.5f); }
    // The striped background of grouped tables, as a plain grey-blue here.
    static Color groupTableViewBackgroundColor() { return rgb(197.0f / 255, 204.0f / 255, 212.0f / 255); }
    // A copy with another alpha.
    Color withAlpha(float a) const {
        // Without components there is no alpha slot to overwrite, so the result holds the alpha
        // alone.
        if (components_.empty()) return Color(model_, {a});
        Color c = *this;
        // For example, rgb(1, 0, 0) with alpha 0.5 becomes {1, 0, 0, 0.5}.
        c.components_.back() = a;
        return c;
    }

    int model() const { return model_; }
    const std::vector<float>& components() const { return components_; }
    float alpha() const { return components_.empty() ? 1.0f : components_.back(); }

    // Model and components must match exactly: black() differs from rgb(0, 0, 0), as one is
    // monochrome and the other RGB.
    bool operator==(const Color& other) const = default;

private:
    int model_;
    std::vector<float> components_;
};

} // namespace quillan::ui
