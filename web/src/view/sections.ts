// The settings sections, by id and label; an unknown section shows General.
export const SETTINGS_SECTIONS = [
  ['general', 'General'],
  ['context', 'Context'],
  ['models', 'Models'],
  ['inference', 'Inference'],
  ['voice', 'Voice'],
  ['account', 'Account'],
  ['about', 'About'],
] as const;
export type SettingsSection = (typeof SETTINGS_SECTIONS)[number][0];

export function settingsSection(name: string | null | undefined): SettingsSection {
  return SETTINGS_SECTIONS.some(([id]) => id === name) ? (name as SettingsSection) : 'general';
}

