// The message body component with its styles; the components themselves live in MarkupView.
import "./composer.css";

export { Markup, mentionNames, type MarkupProps } from "./MarkupView";
