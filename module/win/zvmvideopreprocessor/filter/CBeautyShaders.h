// Vertex programs shared by the beauty passes that read two or three
// pictures: each input's coordinates pass on unchanged.
#pragma once

// Vertex program for two inputs: a pass looks up inputTextureCoordinate2 to get its second
// picture's coordinates, and only .xy of each vec4 attribute reaches the fragment program.
inline constexpr char kTwoInputVertexShader[] =
    "attribute vec4 position;\n"
    "attribute vec4 inputTextureCoordinate;\n"
    "attribute vec4 inputTextureCoordinate2;\n"
    "varying vec2 textureCoordinate;\n"
    "varying vec2 textureCoordinate2;\n"
    "void main() {\n"
    "    gl_Position = position;\n"
    "    textureCoordinate = inputTextureCoordinate.xy;\n"
    "    textureCoordinate2 = inputTextureCoordinate2.xy;\n"
    "}\n";

// Three-input version: the same, plus inputTextureCoordinate3 carried through to
// textureCoordinate3.
inline constexpr char kThreeInputVertexShader[] =
    "attribute vec4 position;\n"
    "attribute vec4 inputTextureCoordinate;\n"
    "attribute vec4 inputTextureCoordinate2;\n"
    "attribute vec4 inputTextureCoordinate3;\n"
    "varying vec2 textureCoordinate;\n"
    "varying vec2 textureCoordinate2;\n"
    "varying vec2 textureCoordinate3;\n"
    "void main() {\n"
    "    gl_Position = position;\n"
    "    textureCoordinate = inputTextureCoordinate.xy;\n"
    "    textureCoordinate2 = inputTextureCoordinate2.xy;\n"
    "    textureCoordinate3 = inputTextureCoordinate3.xy;\n"
    "}\n";
