#pragma once
// Main thread only, but for the values (geometry, colours, fonts, images, drawing contexts).
// Everything of the headless UI layer in one include.

#include "platform/ui/AlertView.h"
#include "platform/ui/Application.h"
#include "platform/ui/Bars.h"
#include "platform/ui/Color.h"
#include "platform/ui/Control.h"
#include "platform/ui/Event.h"
#include "platform/ui/Font.h"
#include "platform/ui/Geometry.h"
#include "platform/ui/GraphicsContext.h"
#include "platform/ui/Image.h"
#include "platform/ui/Media.h"
#include "platform/ui/ScrollView.h"
#include "platform/ui/TextInput.h"
#include "platform/ui/View.h"
#include "platform/ui/ViewController.h"
#include "platform/ui/WebView.h"
#include "platform/ui/Window.h"
